// The session store against a real Secret Service (gnome-keyring, unlocked, on a private
// bus) and against a bus with no Secret Service at all. run_with_keyring.sh sets up either;
// each suite checks that it got the environment it expects.
#include <unistd.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/child_process.h"
#include "unit/auth/auth_test_support.h"
#include "auth/session_store.h"
#include "config/build_config.h"

namespace lumra::auth {

using state::session_record_to_json;
using state::SessionRecord;

namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Every field is set, and the token starts with lmr_, so stderr_of catches any leak of it.
const SessionRecord kRecord{"lmr_secret-token-1", "2031-01-01T00:00:00Z", "acc-7", "سارة",
                            "sara@example.com"};

// Splits on '\n' without a trailing empty piece: "a\nb\n" gives {"a","b"} and "" gives {}, so
// silent stderr compares as an empty list.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Everything under a directory, with contents and modes: what "changes nothing" compares.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // A missing directory gives an empty map, so a load that created the directory also shows as a
  // change.
  if (!fs::exists(dir)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    std::string key = fs::relative(e.path(), dir).string();
    // Each entry maps to mode:contents, or mode:<dir> for directories, so a change of mode counts
    // as well.
    out[key] = std::to_string(testing::mode_of(e.path())) + ":" +
               (e.is_regular_file() ? testing::read_file(e.path()) : std::string("<dir>"));
  }
  return out;
}

// Builds a session file by hand with AES-256-GCM: the nonce, then the ciphertext, then the 16-byte
// tag. For a 12-byte nonce that is 12 + plaintext + 16 bytes, the size
// SavesToPrivateFilesAndLoadsThemBack expects.
std::string seal(const std::string& key, const std::string& nonce, const std::string& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The cipher is set first and the key and nonce in a second call; OpenSSL's default GCM IV
  // length is 12 bytes, which matches the nonces these tests pass.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(nonce.data()));
  // GCM ciphertext is as long as the plaintext, plus 16 bytes of room for the tag.
  std::string out(plain.size() + 16, '\0');
  int len = 0, total = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_EncryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  total = len;
  EVP_EncryptFinal_ex(ctx, o + total, &len);
  total += len;
  // The tag is written straight after the ciphertext.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + total);
  EVP_CIPHER_CTX_free(ctx);
  return nonce + out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // dir_ is the fallback directory under the temporary XDG_DATA_HOME.
    xdg_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", tmp_.path().string());
    dir_ = tmp_.path() / build::kIdentifier;
  }
  // Clears the real keyring between tests; the result is ignored, since some suites have no Secret
  // Service.
  void TearDown() override { (void)system_keyring().delete_entry(); }

  // Runs f with standard error captured; gives what was written.
  template <class F>
  std::string stderr_of(F&& f) {
    ::testing::internal::CaptureStderr();
    // An ASSERT inside f returns only from the lambda, so the capture below still ends.
    f();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("lmr_"), std::string::npos) << "a token reached standard error";
    return err;
  }

  TempDir tmp_;
  std::unique_ptr<ScopedEnv> xdg_;
  fs::path dir_;
};

// ---- with gnome-keyring -----------------------------------------------------------------

class StoreWithKeyring : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Fails the suite early unless a live Secret Service answers.
    auto probe = system_keyring().delete_entry();
    ASSERT_TRUE(probe) << "this suite needs a working Secret Service: " << probe.error();
  }
};

TEST_F(StoreWithKeyring, SavesToTheKeyringOnly) {
  // A working keyring means no directory is created and the stored secret equals the record's
  // JSON.
  std::string err = stderr_of([&] { ASSERT_TRUE(save_session(kRecord)); });
  EXPECT_EQ(err, "");
  EXPECT_FALSE(fs::exists(dir_));
  auto secret = system_keyring().get_secret();
  ASSERT_TRUE(secret && *secret);
  EXPECT_EQ(**secret, session_record_to_json(kRecord));
  std::optional<SessionRecord> loaded;
  EXPECT_EQ(stderr_of([&] { loaded = load_session(); }), "");
  EXPECT_EQ(loaded, kRecord);
}

TEST_F(StoreWithKeyring, PrefersTheKeyringOverAnOlderFile) {
  testing::UnavailableKeyring broken;
  SessionRecord older{"lmr_older", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // A failing keyring sends this save to the file fallback.
  stderr_of([&] { ASSERT_TRUE(save_session(older, broken)); });
  ASSERT_TRUE(fs::exists(dir_ / "session.bin"));
  ASSERT_TRUE(save_session(kRecord));
  // Loading prefers the keyring entry over the file.
  EXPECT_EQ(load_session(), kRecord);
  // The older file stays where it was.
  EXPECT_TRUE(fs::exists(dir_ / "session.bin"));
}

TEST_F(StoreWithKeyring, ASecretThatIsNoRecordFallsBackToTheFileSilently) {
  testing::UnavailableKeyring broken;
  stderr_of([&] { ASSERT_TRUE(save_session(kRecord, broken)); });
  // The secrets are not JSON, a token without the lmr_ prefix, and an array; each falls back to
  // the file without a message.
  for (const char* secret : {"not json", R"({"token":"abc_1"})", R"(["lmr_1"])"}) {
    ASSERT_TRUE(system_keyring().set_secret(secret));
    std::optional<SessionRecord> loaded;
    EXPECT_EQ(stderr_of([&] { loaded = load_session(); }), "") << secret;
    EXPECT_EQ(loaded, kRecord) << secret;
  }
  // With no file either: signed out, still without a word.
  fs::remove_all(dir_);
  std::optional<SessionRecord> loaded;
  EXPECT_EQ(stderr_of([&] { loaded = load_session(); }), "");
  EXPECT_FALSE(loaded);
}

TEST_F(StoreWithKeyring, DeleteRemovesTheEntryAndBothFiles) {
  testing::UnavailableKeyring broken;
  stderr_of([&] { ASSERT_TRUE(save_session(kRecord, broken)); });
  ASSERT_TRUE(save_session(kRecord));
  // Removes the keyring entry and both files, saying nothing when every step succeeds.
  EXPECT_EQ(stderr_of([] { delete_session(); }), "");
  EXPECT_EQ(system_keyring().get_secret().value(), std::nullopt);
  EXPECT_FALSE(fs::exists(dir_ / "session.bin"));
  EXPECT_FALSE(fs::exists(dir_ / "session.key"));
  EXPECT_FALSE(load_session());
  // Deleting again, with no entry and no files, says nothing.
  EXPECT_EQ(stderr_of([] { delete_session(); }), "");
}

// ---- without a Secret Service ---------------------------------------------------------

class StoreWithoutSecretService : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The probe must fail; its error text is kept because every keyring line in this suite ends
    // with it.
    auto probe = system_keyring().get_secret();
    ASSERT_FALSE(probe) << "this suite needs a bus without a Secret Service";
    keyring_error_ = probe.error();
  }
  std::string keyring_error_;
};

TEST_F(StoreWithoutSecretService, SavesToPrivateFilesAndLoadsThemBack) {
  std::string err = stderr_of([&] { ASSERT_TRUE(save_session(kRecord)); });
  EXPECT_EQ(lines_of(err),
            std::vector<std::string>{"lumra keyring save failed: " + keyring_error_});
  // The directory is private to the owner and both files are owner read/write.
  EXPECT_EQ(testing::mode_of(dir_), 0700u);
  EXPECT_EQ(testing::mode_of(dir_ / "session.key"), 0600u);
  EXPECT_EQ(testing::mode_of(dir_ / "session.bin"), 0600u);
  // 32 bytes, the key length of AES-256.
  EXPECT_EQ(fs::file_size(dir_ / "session.key"), 32u);
  // 12-byte nonce, then the sealed JSON, then the 16-byte tag.
  EXPECT_EQ(fs::file_size(dir_ / "session.bin"), 12 + session_record_to_json(kRecord).size() + 16);
  // The token prefix is not readable in the stored bytes.
  EXPECT_EQ(testing::read_file(dir_ / "session.bin").find("lmr_"), std::string::npos);

  std::optional<SessionRecord> loaded;
  err = stderr_of([&] { loaded = load_session(); });
  // Each load tries the keyring first and logs its failure.
  EXPECT_EQ(lines_of(err),
            std::vector<std::string>{"lumra keyring read failed: " + keyring_error_});
  EXPECT_EQ(loaded, kRecord);
}

TEST_F(StoreWithoutSecretService, ReusesTheKeyWithAFreshNonce) {
  stderr_of([&] { ASSERT_TRUE(save_session(kRecord)); });
  std::string key = testing::read_file(dir_ / "session.key");
  std::string first = testing::read_file(dir_ / "session.bin");
  // A directory made with other modes is set to 0700 at the next save.
  fs::permissions(dir_, fs::perms(0755));
  stderr_of([&] { ASSERT_TRUE(save_session(kRecord)); });
  std::string second = testing::read_file(dir_ / "session.bin");
  EXPECT_EQ(testing::read_file(dir_ / "session.key"), key);
  EXPECT_EQ(testing::mode_of(dir_), 0700u);
  // The first 12 bytes are the nonce; they differ across saves while the key stays the same.
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
  EXPECT_EQ(first.size(), second.size());
}

TEST_F(StoreWithoutSecretService, ReplacesAKeyOfTheWrongLength) {
  fs::create_directories(dir_);
  // One byte short of a valid key.
  testing::write_file(dir_ / "session.key", std::string(31, 'k'));
  std::string err = stderr_of([&] { ASSERT_TRUE(save_session(kRecord)); });
  EXPECT_EQ(lines_of(err), (std::vector<std::string>{
                               "lumra keyring save failed: " + keyring_error_,
                               "lumra install key has the wrong length; creating a new one"}));
  std::string key = testing::read_file(dir_ / "session.key");
  EXPECT_EQ(key.size(), 32u);
  // The replacement is new random bytes, not the old bytes padded.
  EXPECT_NE(key.substr(0, 31), std::string(31, 'k'));
  EXPECT_EQ(testing::mode_of(dir_ / "session.key"), 0600u);
  stderr_of([&] { EXPECT_EQ(load_session(), kRecord); });
}

TEST_F(StoreWithoutSecretService, AFailedSaveGivesTheArabicText) {
  // The data directory can't be made: its parent is a regular file.
  testing::write_file(tmp_.path() / "file", "x");
  // XDG_DATA_HOME points at a regular file, so the directory under it cannot be created.
  ScopedEnv xdg("XDG_DATA_HOME", (tmp_.path() / "file").string());
  std::expected<void, std::string> saved;
  std::string err = stderr_of([&] { saved = save_session(kRecord); });
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "ما قدرنا نحفظ الجلسة في سلسلة المفاتيح ولا في ملف محلي");
  auto lines = lines_of(err);
  // Exactly two lines: the keyring failure, then the file failure with a non-empty cause.
  ASSERT_EQ(lines.size(), 2u) << err;
  EXPECT_EQ(lines[0], "lumra keyring save failed: " + keyring_error_);
  EXPECT_TRUE(lines[1].starts_with("lumra session file save failed: ")) << lines[1];
  EXPECT_GT(lines[1].size(), std::string("lumra session file save failed: ").size());
}

TEST_F(StoreWithoutSecretService, BadFilesLeaveTheUserSignedOutAndUntouched) {
  stderr_of([&] { ASSERT_TRUE(save_session(kRecord)); });
  const std::string key = testing::read_file(dir_ / "session.key");
  const std::string bin = testing::read_file(dir_ / "session.bin");
  std::string flipped = bin;
  // Flips one bit past the 12-byte nonce, inside the sealed data, which the GCM tag check rejects.
  flipped[20] = static_cast<char>(flipped[20] ^ 1);
  std::string nonce(12, 'n');

  // A missing session.bin, a sealed record that isn't JSON, and one without the lmr_ token prefix
  // leave the user signed out without a file line. A missing key gives the system error, a key of
  // the wrong length gives its own text, and the rest give a corrupt or decrypt text.
  struct Case {
    const char* name;
    std::optional<std::string> bin, key;  // none: the file is missing
    std::string cause;                    // empty: no file line
  } cases[] = {
      {"no file at all", std::nullopt, std::nullopt, ""},
      {"no session.bin", std::nullopt, key, ""},
      {"12 bytes", std::string(12, 'x'), key, "ملف الجلسة تالف"},
      {"empty", std::string(), key, "ملف الجلسة تالف"},
      {"20 bytes", std::string(20, 'x'), key, "ما قدرنا نفك تشفير الجلسة"},
      {"28 bytes of junk", std::string(28, 'x'), key, "ما قدرنا نفك تشفير الجلسة"},
      {"a flipped byte", flipped, key, "ما قدرنا نفك تشفير الجلسة"},
      {"truncated", bin.substr(0, bin.size() - 1), key, "ما قدرنا نفك تشفير الجلسة"},
      {"another key", bin, std::string(32, 'z'), "ما قدرنا نفك تشفير الجلسة"},
      {"no key", bin, std::nullopt, "No such file or directory"},
      {"short key", bin, key.substr(0, 31), "مفتاح التشفير غير صالح"},
      {"long key", bin, key + "x", "مفتاح التشفير غير صالح"},
      {"not UTF-8", seal(key, nonce, "{\"token\":\"lmr_\xff\"}"), key, "ملف الجلسة تالف"},
      {"not a record", seal(key, nonce, R"({"token":"nope"})"), key, ""},
      {"not JSON", seal(key, nonce, "hello"), key, ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.bin) testing::write_file(dir_ / "session.bin", *c.bin);
    if (c.key) testing::write_file(dir_ / "session.key", *c.key);
    // The load must not create, remove or rewrite anything, not even the bad files.
    auto before = snapshot(tmp_.path());
    std::optional<SessionRecord> loaded;
    std::string err = stderr_of([&] { loaded = load_session(); });
    EXPECT_FALSE(loaded) << c.name;
    std::vector<std::string> expected{"lumra keyring read failed: " + keyring_error_};
    if (!c.cause.empty()) expected.push_back("lumra session file read failed: " + c.cause);
    EXPECT_EQ(lines_of(err), expected) << c.name;
    EXPECT_EQ(snapshot(tmp_.path()), before) << c.name << ": the load changed something";
  }
}

TEST_F(StoreWithoutSecretService, FallsBackToHomeAndThenTheWorkingDirectory) {
  // An empty XDG_DATA_HOME is skipped in favour of HOME/.local/share.
  ScopedEnv xdg("XDG_DATA_HOME", "");
  ScopedEnv home("HOME", (tmp_.path() / "home").string());
  stderr_of([&] { ASSERT_TRUE(save_session(kRecord)); });
  auto under_home = tmp_.path() / "home/.local/share" / build::kIdentifier;
  EXPECT_TRUE(fs::exists(under_home / "session.bin"));
  EXPECT_TRUE(fs::exists(under_home / "session.key"));

  // With neither variable set, the files go under the working directory.
  ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
  auto cwd = fs::current_path();
  fs::create_directories(tmp_.path() / "cwd");
  // Changes the process working directory; it is restored right after the save.
  fs::current_path(tmp_.path() / "cwd");
  stderr_of([&] { ASSERT_TRUE(save_session(kRecord)); });
  fs::current_path(cwd);
  EXPECT_TRUE(fs::exists(tmp_.path() / "cwd" / build::kIdentifier / "session.bin"));
}

TEST_F(StoreWithoutSecretService, DeleteRemovesBothFiles) {
  stderr_of([&] { ASSERT_TRUE(save_session(kRecord)); });
  // Only the keyring failure is logged; both files go.
  std::string err = stderr_of([] { delete_session(); });
  EXPECT_EQ(lines_of(err),
            std::vector<std::string>{"lumra keyring delete failed: " + keyring_error_});
  EXPECT_FALSE(fs::exists(dir_ / "session.bin"));
  EXPECT_FALSE(fs::exists(dir_ / "session.key"));
  stderr_of([&] { EXPECT_FALSE(load_session()); });
}

TEST_F(StoreWithoutSecretService, DeleteGoesOnWithoutSessionBinAndStopsAtAFailure) {
  stderr_of([&] { ASSERT_TRUE(save_session(kRecord)); });
  // A missing session.bin doesn't stop delete from removing the key.
  fs::remove(dir_ / "session.bin");
  stderr_of([] { delete_session(); });
  EXPECT_FALSE(fs::exists(dir_ / "session.key"));

  // session.bin can't be removed (a non-empty directory stands in its place): the key stays.
  stderr_of([&] { ASSERT_TRUE(save_session(kRecord)); });
  fs::remove(dir_ / "session.bin");
  // A non-empty directory named session.bin makes its removal fail.
  fs::create_directories(dir_ / "session.bin" / "inside");
  std::string err = stderr_of([] { delete_session(); });
  auto lines = lines_of(err);
  ASSERT_EQ(lines.size(), 2u) << err;
  EXPECT_EQ(lines[0], "lumra keyring delete failed: " + keyring_error_);
  EXPECT_TRUE(lines[1].starts_with("lumra session file delete failed: ")) << lines[1];
  // The delete stops at that failure, so the key survives.
  EXPECT_TRUE(fs::exists(dir_ / "session.key"));
}

// ---- a Secret Service that is slow or never answers ------------------------------------

// fake_secret_service.py on the private bus, for the length of one test.
class FakeSecretService {
 public:
  // Starts the fake service script with a ready-file path and the mode arguments, then polls for
  // up to 10 s (400 × 25 ms) until the script creates the file.
  explicit FakeSecretService(std::vector<std::string> mode) {
    // Named per process; any stale file is removed first so it can't count as ready.
    ready_ = fs::temp_directory_path() / ("lumra-fake-secrets-" + std::to_string(::getpid()));
    fs::remove(ready_);
    std::vector<std::string> args = {
        "/usr/bin/python3", LUMRA_SOURCE_DIR "/tests/integration/auth/fake_secret_service.py",
        ready_.string()};
    args.insert(args.end(), mode.begin(), mode.end());
    pid_ = testsupport::spawn_child(args);
    for (int i = 0; i < 400 && !fs::exists(ready_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Stops the child and removes the ready file.
  ~FakeSecretService() {
    testsupport::stop_child(pid_);
    fs::remove(ready_);
  }
  bool ready() const { return fs::exists(ready_); }

 private:
  fs::path ready_;
  pid_t pid_ = -1;
};

class StoreWithUnansweringSecretService : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(fake_.ready()) << "the fake Secret Service did not start";
  }
  void TearDown() override {}  // the keyring answers nothing to clean up
  // In hang mode the fake never answers any call.
  FakeSecretService fake_{{"hang"}};
};

// Each keyring call gives up after a few seconds (not the bus's 25 s time-out, once per
// unanswered call) and the store goes on with its files, as for any other keyring failure.
TEST_F(StoreWithUnansweringSecretService, EveryCallGivesUpAndTheFilesServe) {
  // The cause each keyring line must end with; all three calls give up with it.
  const std::string cause = "the Secret Service did not answer within 5 s";
  std::string err = stderr_of([&] { ASSERT_TRUE(save_session(kRecord)); });
  EXPECT_EQ(lines_of(err), std::vector<std::string>{"lumra keyring save failed: " + cause});
  EXPECT_TRUE(fs::exists(dir_ / "session.bin"));

  std::optional<SessionRecord> loaded;
  err = stderr_of([&] { loaded = load_session(); });
  EXPECT_EQ(lines_of(err), std::vector<std::string>{"lumra keyring read failed: " + cause});
  EXPECT_EQ(loaded, kRecord);

  // Delete also goes on to the files after the keyring gives up.
  err = stderr_of([] { delete_session(); });
  EXPECT_EQ(lines_of(err), std::vector<std::string>{"lumra keyring delete failed: " + cause});
  EXPECT_FALSE(fs::exists(dir_ / "session.bin"));
  EXPECT_FALSE(fs::exists(dir_ / "session.key"));
}

// The entry is locked; the service shows an unlock prompt that the user answers after 7 s,
// longer than any call may stay unanswered. Every call is answered at once, so the read
// waits for the user and gets the secret.
class StoreWithSlowUnlockPrompt : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(fake_.ready()) << "the fake Secret Service did not start";
  }
  void TearDown() override {}
  // Prompt mode: a 7-second unlock prompt with the record's JSON as the stored secret.
  FakeSecretService fake_{{"prompt", "7", session_record_to_json(kRecord)}};
};

TEST_F(StoreWithSlowUnlockPrompt, ReadWaitsForTheUser) {
  std::optional<SessionRecord> loaded;
  EXPECT_EQ(stderr_of([&] { loaded = load_session(); }), "");
  EXPECT_EQ(loaded, kRecord);
  // The record came from the keyring, so no fallback directory was created.
  EXPECT_FALSE(fs::exists(dir_));
}

}  // namespace
}  // namespace lumra::auth

// The manifest reader, the updater's options and minisign keys and
// signatures, on fixed texts (a throwaway key pair made with minisign).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "facilities/updater.h"
#include "base/json_depth.h"

namespace {

// minisign -G -W; then "lumra package v2\n" signed with -t "build 2" (prehashed, the
// default) and with -l -t "build 2 legacy".
constexpr char kPublicKey[] =
    "untrusted comment: minisign public key 2305D0D9A4953F5A\n"
    "RWRaP5Wk2dAFI+5u59Jg/KrNK7cCTEtipAOC7ufis4UeLlXrOcfq7rYv\n";
// A second key, used to show that a signature fails under a key that did not make it.
constexpr char kOtherPublicKey[] =
    "untrusted comment: minisign public key E95722DF911F603A\n"
    "RWQ6YB+R3yJX6Yiw0R5RuWZH4YjXyQAPAgSMAJVZm8NNuMRcVjO/LzK/\n";
// The signed bytes include the final line feed; the same text without it must fail to verify.
constexpr char kPackage[] = "lumra package v2\n";
// Four lines: untrusted comment, signature line, trusted comment and global signature.
constexpr char kPrehashedSignature[] =
    "untrusted comment: signature from minisign secret key\n"
    "RURaP5Wk2dAFIyd2U6MUHNR8j/gb7cyIfx0WPGSJIpjHa9QHuqvFhTMxX/P7vAxjCmSzMwtSYIn5fd29uQSza/"
    "TcvsnIpYoaOgY=\n"
    "trusted comment: build 2\n"
    "aOgp3grk98sP2PIIncHgeUifGPiWgSeE/zLC/oLEs0q8BvNF24wplQW1tSWjItV1koLmEEDFnT/lhlvqw4TkAw==\n";
constexpr char kLegacySignature[] =
    "untrusted comment: signature from minisign secret key\n"
    "RWRaP5Wk2dAFIyPhLspmm2xdF8ogISM4utXSIxMt4FDlCYfC2QOb+Xhajnd4pZcPitURVBQnZh6dgrtt1R+"
    "BlaAvLdtVQAodmwY=\n"
    "trusted comment: build 2 legacy\n"
    "3NfGPn5a3y/xhCJQBFpDqT4mt3TM+g5hEq5vtpngWj13RwYdZWLUjiadWQomJbrZeOqHMqdkZMl7xt1ZzURkAQ==\n";

// The span aliases the text's own bytes with no copy, so it is valid only while that text is.
std::span<const unsigned char> bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Only the first match is replaced, which is why the CRLF tests below nest one call per line end;
// a missing pattern is reported and the text comes back unchanged.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// parse_manifest returns an error for a malformed manifest, an empty value when nothing is
// offered, and the release otherwise. A version is offered only when newer than the running one in
// semantic-version order: a prerelease of the running version ranks below it and build metadata is
// ignored, so neither is offered, while a prerelease of a newer minor version is. A release with
// no entry for this target is not offered.
TEST(Manifest, OffersOnlyNewerReleasesForThisTarget) {
  constexpr char kTarget[] = "linux-x86_64";
  auto manifest = [](const std::string& version, const std::string& platforms) {
    return R"({"version":")" + version + R"(","notes":"n","pub_date":"2025-01-02T03:04:05Z",)" +
           R"("platforms":)" + platforms + "}";
  };
  const std::string ours = R"({"linux-x86_64":{"url":"https://u/p","signature":"c2ln"}})";
  struct Case {
    std::string body;
    std::optional<std::string> offered;  // the version offered, or none
  } cases[] = {
      {manifest("1.0.1", ours), std::nullopt},
      {manifest("1.0.0", ours), std::nullopt},
      {manifest("1.0.1-rc.1", ours), std::nullopt},
      {manifest("1.0.1+rebuild", ours), std::nullopt},
      {manifest("1.0.2", ours), "1.0.2"},
      {manifest("1.1.0-beta.1", ours), "1.1.0-beta.1"},
      {manifest("2.0.0", R"({"linux-aarch64":{"url":"https://u/p","signature":"c2ln"}})"),
       std::nullopt},
      // An older manifest is no update even when its platform list is unusable.
      {R"({"version":"0.1.0","platforms":5})", std::nullopt},
  };
  for (const auto& c : cases) {
    // Every case runs against version 1.0.1 and the same target.
    auto got = wv::parse_manifest(c.body, "1.0.1", kTarget);
    ASSERT_TRUE(got.has_value()) << c.body << ": " << got.error();
    ASSERT_EQ(got->has_value(), c.offered.has_value()) << c.body;
    if (c.offered) {
      EXPECT_EQ((*got)->version, *c.offered);
    }
  }

  auto full = wv::parse_manifest(manifest("1.0.2", ours), "1.0.1", kTarget);
  ASSERT_TRUE(full.has_value() && full->has_value());
  const auto& info = **full;
  EXPECT_EQ(info.notes, "n");
  EXPECT_EQ(info.pub_date, "2025-01-02T03:04:05Z");
  EXPECT_EQ(info.target, kTarget);
  EXPECT_EQ(info.url, "https://u/p");
  EXPECT_EQ(info.signature, "c2ln");

  // Notes, date and signature may be absent; a missing signature is refused at install.
  auto bare = wv::parse_manifest(
      R"({"version":"1.0.2","platforms":{"linux-x86_64":{"url":"https://u/p"}}})", "1.0.1",
      kTarget);
  ASSERT_TRUE(bare.has_value() && bare->has_value());
  // Absent text fields read as empty strings, not as errors.
  EXPECT_EQ((*bare)->signature, "");
  EXPECT_EQ((*bare)->notes, "");
}

// The version must be a string with three parts, and platforms an object whose entries are objects
// with a string url and, if present, a string signature. A platforms object with no entry for the
// target is no error, as the aarch64 case above shows, so the empty-platforms case here is refused
// only for its trailing text.
TEST(Manifest, MalformedManifestsAreErrors) {
  for (const char* body : {
           "",
           "not json",
           "[]",
           "{}",
           R"({"version":102})",
           R"({"version":"1.0"})",
           R"({"version":"1.0.2"})",
           R"({"version":"1.0.2","platforms":[]})",
           R"({"version":"1.0.2","platforms":{"linux-x86_64":"https://u/p"}})",
           R"({"version":"1.0.2","platforms":{"linux-x86_64":{"signature":"c2ln"}}})",
           R"({"version":"1.0.2","platforms":{"linux-x86_64":{"url":7}}})",
           R"({"version":"1.0.2","platforms":{"linux-x86_64":{"url":"https://u","signature":1}}})",
           "{\"version\":\"1.0.2\",\"platforms\":{}} trailing",
       }) {
    EXPECT_FALSE(wv::parse_manifest(body, "1.0.1", "linux-x86_64").has_value()) << body;
  }
  // The running version is checked too: a two-part one is an error.
  EXPECT_FALSE(wv::parse_manifest(R"({"version":"1.0.2","platforms":{}})", "1.0", "linux-x86_64")
                   .has_value());
}

// A manifest is a server reply like any other: its nesting is held to the JSON depth guard's
// limit, counted from the manifest object itself.
TEST(Manifest, NestingPastTheDepthLimitIsRefused) {
  for (std::size_t depth : {base::kMaxJsonDepth, base::kMaxJsonDepth + 1}) {
    // The manifest object is level one, so depth − 1 nested arrays bring the deepest point to
    // depth: at the limit the body parses, one past it fails.
    std::size_t inner = depth - 1;
    std::string body = R"({"version":"1.0.2","platforms":{"linux-x86_64":{"url":"https://u/p"}},)"
                       R"("extra":)" +
                       std::string(inner, '[') + std::string(inner, ']') + "}";
    auto got = wv::parse_manifest(body, "1.0.1", "linux-x86_64");
    if (depth <= base::kMaxJsonDepth) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_TRUE(got->has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      // Past the limit the reply is refused with the same message as any text that is not an
      // object.
      EXPECT_EQ(got.error(), "the update manifest is not a JSON object");
    }
  }
}

TEST(Minisign, PublicKeyFilesAndKeyLines) {
  auto key = wv::parse_minisign_public_key(kPublicKey);
  ASSERT_TRUE(key.has_value()) << key.error();
  // The id text matches the one named in the file's comment line.
  EXPECT_EQ(wv::minisign_key_id_text(key->key_id), "2305D0D9A4953F5A");
  // The key line alone, and CRLF line ends, name the same key.
  auto line =
      wv::parse_minisign_public_key("RWRaP5Wk2dAFI+5u59Jg/KrNK7cCTEtipAOC7ufis4UeLlXrOcfq7rYv");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->key, key->key);
  // replace changes only the first match, so the inner call converts the comment line's end and
  // the outer one the key line's.
  auto crlf =
      wv::parse_minisign_public_key(replace(replace(kPublicKey, "\n", "\r\n"), "Yv\n", "Yv\r\n"));
  ASSERT_TRUE(crlf.has_value());
  EXPECT_EQ(crlf->key, key->key);

  // Rejected: empty text, a first line not starting "untrusted comment:", a wrong algorithm, a key
  // line that is not valid base64 or decodes to the wrong length, and any line after the key.
  for (std::string bad : {
           std::string(),
           replace(kPublicKey, "untrusted comment:", "comment:"),
           replace(kPublicKey, "RWRaP5", "RXRaP5"),    // algorithm "Eu"
           replace(kPublicKey, "rYv\n", "rY\n"),       // not base64
           replace(kPublicKey, "rYv\n", "rYvAAAA\n"),  // 45 bytes
           std::string(kPublicKey) + "extra line\n",
       }) {
    EXPECT_FALSE(wv::parse_minisign_public_key(bad).has_value()) << bad;
  }
}

TEST(Minisign, SignaturesVerifyOnlyTheSignedDataWithTheirKey) {
  auto key = wv::parse_minisign_public_key(kPublicKey);
  auto other = wv::parse_minisign_public_key(kOtherPublicKey);
  ASSERT_TRUE(key && other);
  // Both signature forms must pass and fail the same checks.
  for (const char* text : {kPrehashedSignature, kLegacySignature}) {
    auto sig = wv::parse_minisign_signature(text);
    ASSERT_TRUE(sig.has_value()) << sig.error();
    EXPECT_EQ(wv::minisign_key_id_text(sig->key_id), "2305D0D9A4953F5A");
    // verify_minisign returns no error on success; the checks after it alter one input each.
    auto ok = wv::verify_minisign(*key, *sig, bytes(kPackage));
    EXPECT_TRUE(ok.has_value()) << ok.error();

    // A changed byte and a missing final line feed both fail.
    EXPECT_FALSE(wv::verify_minisign(*key, *sig, bytes("lumra package v3\n")).has_value());
    EXPECT_FALSE(wv::verify_minisign(*key, *sig, bytes("lumra package v2")).has_value());
    // Verifying under the other key fails.
    EXPECT_FALSE(wv::verify_minisign(*other, *sig, bytes(kPackage)).has_value());
    // Another key given this key's id still fails on the signature itself.
    auto forged = *other;
    forged.key_id = key->key_id;
    EXPECT_FALSE(wv::verify_minisign(forged, *sig, bytes(kPackage)).has_value());
    // The trusted comment is covered by the global signature.
    auto relabelled = *sig;
    relabelled.trusted_comment += "x";
    EXPECT_FALSE(wv::verify_minisign(*key, relabelled, bytes(kPackage)).has_value());
  }
  // prehashed follows the signature line's algorithm: true for the default form and false for the
  // -l form.
  EXPECT_TRUE(wv::parse_minisign_signature(kPrehashedSignature)->prehashed);
  EXPECT_FALSE(wv::parse_minisign_signature(kLegacySignature)->prehashed);
  // The trusted comment is kept without its "trusted comment: " prefix.
  EXPECT_EQ(wv::parse_minisign_signature(kPrehashedSignature)->trusted_comment, "build 2");
  // Without the last line feed, and with CRLF, the file reads the same.
  std::string text = kPrehashedSignature;
  EXPECT_TRUE(wv::parse_minisign_signature(text.substr(0, text.size() - 1)).has_value());
  // Four nested calls, since replace changes one match each: they turn the ends of the untrusted
  // comment, signature, trusted comment and global signature lines into CRLF.
  auto crlf = wv::parse_minisign_signature(
      replace(replace(replace(replace(text, "\n", "\r\n"), "gY=\n", "gY=\r\n"), "2\n", "2\r\n"),
              "Aw==\n", "Aw==\r\n"));
  ASSERT_TRUE(crlf.has_value());
  EXPECT_TRUE(wv::verify_minisign(*key, *crlf, bytes(kPackage)).has_value());
}

TEST(Minisign, MalformedSignatureFilesAreRejected) {
  const std::string good = kPrehashedSignature;
  // Rejected: empty text, a comment line alone, a wrong prefix on either comment line, an unknown
  // algorithm, a signature line that is not valid base64 or is too short, a cut global signature,
  // and a fifth line.
  for (std::string bad : {
           std::string(),
           std::string("untrusted comment: x\n"),
           replace(good, "untrusted comment:", "comment:"),
           replace(good, "trusted comment: build", "trusted: build"),
           replace(good, "RURaP5", "RVRaP5"),       // algorithm "EU"
           replace(good, "IpYoaOgY=", "IpYoaOg="),  // not base64 / short
           replace(good, "4TkAw==", "4Tk"),         // global signature cut
           good + "fifth line\n",
       }) {
    EXPECT_FALSE(wv::parse_minisign_signature(bad).has_value()) << bad;
  }
}

// build checks that every endpoint is https with a host, that the key text parses, and that target
// and install path are set; on success it exposes the parsed key and the endpoint list.
TEST(Updater, OptionsMustNameHttpsEndpointsAMinisignKeyATargetAndAPath) {
  wv::UpdaterOptions good;
  good.endpoints = {"https://updates.example/download/latest.json"};
  good.public_key = kPublicKey;
  good.target = "linux-x86_64";
  good.install_path = "/tmp/x";
  auto built = wv::Updater::build(good);
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(wv::minisign_key_id_text(built->public_key().key_id), "2305D0D9A4953F5A");
  EXPECT_EQ(built->endpoints(), good.endpoints);

  struct Case {
    const char* what;
    std::function<void(wv::UpdaterOptions&)> spoil;
  } cases[] = {
      {"no endpoint", [](auto& o) { o.endpoints.clear(); }},
      {"http endpoint",
       [](auto& o) { o.endpoints = {"http://updates.example/download/latest.json"}; }},
      {"endpoint without host", [](auto& o) { o.endpoints = {"https://"}; }},
      {"one endpoint of two not https",
       [](auto& o) { o.endpoints.push_back("ftp://updates.example/latest.json"); }},
      {"no public key", [](auto& o) { o.public_key.clear(); }},
      {"public key file without a key",
       [](auto& o) { o.public_key = "untrusted comment: x\nnot a key\n"; }},
      {"no target", [](auto& o) { o.target.clear(); }},
      {"no install path", [](auto& o) { o.install_path.clear(); }},
  };
  for (const auto& c : cases) {
    // Each case spoils its own copy of the good options, so one requirement at a time is broken.
    auto options = good;
    c.spoil(options);
    EXPECT_FALSE(wv::Updater::build(options).has_value()) << c.what;
  }
}

// Decoding needs padding to a multiple of four, the standard alphabet, no whitespace and nothing
// after the padding; an empty text decodes to empty.
TEST(Updater, Base64IsStrict) {
  EXPECT_EQ(wv::base64_decode("aGk=").value_or("?"), "hi");
  EXPECT_EQ(wv::base64_decode("").value_or("?"), "");
  for (const char* bad : {"aGk", "aG k=", "aGk=\n", "aGk_", "aGk=aGk="})
    EXPECT_FALSE(wv::base64_decode(bad).has_value()) << bad;
}

// The target name is "linux-" followed by the machine name; on x86_64 it is exactly
// "linux-x86_64".
TEST(Updater, ThisPlatformsTargetName) {
#if defined(__x86_64__)
  EXPECT_EQ(wv::current_target(), "linux-x86_64");
#else
  EXPECT_TRUE(wv::current_target().starts_with("linux-"));
#endif
}

}  // namespace

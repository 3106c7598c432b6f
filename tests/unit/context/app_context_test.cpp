/*
 * Builds one application context from the embedded asset store before the first test and checks
 * what it holds: the icon list and those files in the source tree, the two facility settings with
 * the updater's entry rebuilt byte for byte, the default window icon against a fresh decode of its
 * PNG, the global page scripts, and the permission authority with its asset store. Every test
 * reads the same context through ctx_, which lives from SetUpTestSuite to TearDownTestSuite.
 */
#include "context/app_context.h"

#include <filesystem>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "facilities/page_scripts.h"
#include "config/build_config.h"

namespace lumra::context {
namespace {

class context_app : public ::testing::Test {
 protected:
  // Runs once for the whole suite; the built value is moved into a heap object so
  // TearDownTestSuite can delete it after the last test.
  static void SetUpTestSuite() {
    auto built = build_app_context_on_thread(AssetStore::embedded_store());
    ASSERT_TRUE(built) << built.error();
    ctx_ = new AppContext(std::move(*built));
  }
  static void TearDownTestSuite() {
    delete ctx_;
    ctx_ = nullptr;
  }
  static AppContext* ctx_;
};
AppContext* context_app::ctx_ = nullptr;

TEST_F(context_app, IconListHasTheSixCommittedFilesInOrder) {
  const std::vector<std::string> expected = {"icons/32x32.png",      "icons/128x128.png",
                                             "icons/128x128@2x.png", "icons/icon.icns",
                                             "icons/icon.ico",       "icons/icon.png"};
  EXPECT_EQ(ctx_->unread.icons, expected);
  // Each listed icon must also be a regular file at that path under the source directory.
  for (const auto& icon : expected)
    EXPECT_TRUE(std::filesystem::is_regular_file(std::string(LUMRA_SOURCE_DIR) + "/" + icon))
        << icon;
}

TEST_F(context_app, PluginSettingsHoldDeepLinkAndUpdater) {
  const PluginSettings& plugins = ctx_->config.plugins;
  ASSERT_EQ(plugins.size(), 2u);
  ASSERT_TRUE(plugins.contains("deep-link"));
  ASSERT_TRUE(plugins.contains("updater"));
  EXPECT_EQ(plugins.at("deep-link").dump(), R"({"desktop":{"schemes":["lumra"]}})");

  // The updater's entry, byte for byte: the endpoint, the public-key file in base64, and the
  // install mode for Windows.
  const std::string_view file = build::kUpdatePubkeyFile;
  ASSERT_EQ(file.size(), 114u);
  // The 114 bytes make 38 groups of three, which base64-encode to 152 characters; EVP_EncodeBlock
  // also writes a terminating NUL, hence room for 153.
  unsigned char encoded[153];
  ASSERT_EQ(EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char*>(file.data()), 114),
            152);
  const std::string pubkey(reinterpret_cast<char*>(encoded), 152);
  EXPECT_EQ(plugins.at("updater").dump(),
            R"({"endpoints":[")" + std::string(build::kUpdateEndpoint) + R"("],"pubkey":")" +
                pubkey + R"(","windows":{"installMode":"passive"}})");

  const std::string endpoint = build::kUpdateEndpoint;
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/download/latest.json"));
  // Two lines of 56 characters, each ended by a line feed: the comment, then the key.
  EXPECT_EQ(file.find('\n'), 56u);
  // 56 + 1 + 56 + 1 = 114, so the second line feed is the file's last byte and the key line starts
  // at offset 57.
  EXPECT_EQ(file.rfind('\n'), 113u);
  EXPECT_TRUE(file.starts_with("untrusted comment: "));
  EXPECT_TRUE(file.substr(57).starts_with("RW"));
}

TEST_F(context_app, DefaultWindowIconIsTheDecodedOpaque32x32Png) {
  const Image& icon = ctx_->default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 × 32 pixels at four bytes each is 4096 bytes; byte 3 and every fourth byte after it is
  // alpha, and each must be 255.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  for (std::size_t i = 3; i < icon.rgba.size(); i += 4) ASSERT_EQ(icon.rgba[i], 255) << i;

  GError* error = nullptr;
  GdkPixbuf* png = gdk_pixbuf_new_from_file(
      (std::string(LUMRA_SOURCE_DIR) + "/icons/32x32.png").c_str(), &error);
  ASSERT_TRUE(png) << (error ? error->message : "");
  // Four channels means the PNG decodes with alpha, so its bytes line up with the RGBA buffer.
  ASSERT_EQ(gdk_pixbuf_get_n_channels(png), 4);
  const guchar* px = gdk_pixbuf_read_pixels(png);
  int stride = gdk_pixbuf_get_rowstride(png);
  // The context's rows are packed at 128 bytes, while the pixbuf's rows lie rowstride bytes apart
  // and may carry padding, so each side is indexed by its own row width.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32 * 4; ++x)
      ASSERT_EQ(icon.rgba[y * 128 + x], px[y * stride + x]) << "row " << y << " byte " << x;
  g_object_unref(png);
}

TEST_F(context_app, GlobalScriptsAreThePageApiAndTheFacilitiesUncopied) {
  auto expected = wv::global_page_scripts();
  ASSERT_EQ(ctx_->global_scripts.size(), 7u);
  ASSERT_EQ(expected.size(), 7u);
  for (std::size_t i = 0; i < 7; ++i) {
    // Equal data pointers, not only equal text, show the context holds views onto the very script
    // bytes rather than copies.
    EXPECT_EQ(ctx_->global_scripts[i].data(), expected[i].data()) << i;
    EXPECT_EQ(ctx_->global_scripts[i].size(), expected[i].size()) << i;
  }
}

TEST_F(context_app, AuthorityChecksAppCommandsWithAnEmptyDeniedTable) {
  EXPECT_TRUE(ctx_->authority.app_commands_checked());
  EXPECT_TRUE(ctx_->authority.denied().empty());
  EXPECT_EQ(ctx_->authority.manifests().size(), 17u);
  // The asset store moved into the context still serves its files.
  EXPECT_TRUE(ctx_->assets.get("/index.html"));
}

}  // namespace
}  // namespace lumra::context

// Builds the asset table of the local page origin from the files of shell/.
//
//   lumra_gen_assets OUT.cpp ROOT [--hash /path]... [--init /path]...
//                    [--configure /path]... [--var NAME=VALUE]... FILE...
//
// FILE is a path relative to ROOT. Each file becomes one Brotli stream (quality 11, window 22),
// checked by decoding it again. --hash names the script files whose CSP hash sources are
// stored, in order; --init the files joined with a line feed into the main window's
// initialisation script, kept as plain text. In the files named by --configure every
// "@NAME@" of a --var is replaced by its value before anything else is done with them; each
// variable must occur in them, and a value may hold no quote, backslash or line break, since
// the files are scripts that take the values as string literals.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "gen_common.h"

using namespace lumra::tools;

namespace {

std::optional<std::string> compress(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    return std::nullopt;
  out.resize(size);
  return out;
}

std::optional<std::string> decompress(const std::string& in) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  std::string out;
  size_t avail_in = in.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
  BrotliDecoderResult r;
  do {
    uint8_t buf[65536];
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::string hash_source(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3)
    return fail(
        "usage: lumra_gen_assets OUT.cpp ROOT [--hash P]... [--init P]... [--configure P]... "
        "[--var NAME=VALUE]... FILE...");
  std::string out_path = argv[1];
  std::string root = argv[2];
  std::vector<std::string> hashes, init, configure, files;
  std::vector<std::pair<std::string, std::string>> vars;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--hash" || a == "--init" || a == "--configure") && i + 1 < argc) {
      (a == "--hash" ? hashes : a == "--init" ? init : configure).push_back(argv[++i]);
    } else if (a == "--var" && i + 1 < argc) {
      std::string v = argv[++i];
      auto eq = v.find('=');
      if (eq == std::string::npos || eq == 0) return fail("--var wants NAME=VALUE: " + v);
      std::string value = v.substr(eq + 1);
      if (value.find_first_of("'\"\\\r\n") != std::string::npos)
        return fail("the value of " + v.substr(0, eq) + " holds a quote, backslash or line break");
      vars.emplace_back("@" + v.substr(0, eq) + "@", value);
    } else {
      files.push_back(a);
    }
  }
  std::map<std::string, bool> var_used;
  for (const auto& [placeholder, value] : vars) var_used[placeholder] = false;

  struct Row {
    std::string plain;
    std::string stream;
  };
  std::map<std::string, Row> rows;  // byte order of the paths
  for (const auto& rel : files) {
    auto bytes = read_file(root + "/" + rel);
    if (!bytes) return fail("cannot read " + root + "/" + rel);
    if (std::find(configure.begin(), configure.end(), "/" + rel) != configure.end()) {
      for (const auto& [placeholder, value] : vars) {
        for (auto at = bytes->find(placeholder); at != std::string::npos;
             at = bytes->find(placeholder, at + value.size())) {
          bytes->replace(at, placeholder.size(), value);
          var_used[placeholder] = true;
        }
      }
    }
    auto stream = compress(*bytes);
    if (!stream) return fail("brotli could not compress " + rel);
    auto back = decompress(*stream);
    if (!back || *back != *bytes) return fail("brotli stream of " + rel + " does not decode back");
    std::string path = "/" + rel;
    if (!rows.emplace(path, Row{std::move(*bytes), std::move(*stream)}).second)
      return fail("duplicate path " + path);
  }

  for (const auto& p : configure)
    if (!rows.contains(p)) return fail("configured file " + p + " is not in the table");
  for (const auto& [placeholder, used] : var_used)
    if (!used) return fail(placeholder + " occurs in none of the configured files");

  std::string src =
      "// Generated by tools/gen_assets.cpp from shell/. Do not edit.\n"
      "#include \"context/embedded.h\"\n\nnamespace lumra::context::embedded {\nnamespace {\n";
  std::size_t n = 0;
  for (const auto& [path, row] : rows) {
    src += "// " + path + ": " + std::to_string(row.plain.size()) + " bytes\n";
    src += "const unsigned char kRow" + std::to_string(n++) + "[] = {\n" + byte_list(row.stream) +
           "0};\n";
  }
  src += "const AssetRow kRows[] = {\n";
  n = 0;
  for (const auto& [path, row] : rows)
    src += "    {" + literal(path) + ", kRow" + std::to_string(n++) + ", " +
           std::to_string(row.stream.size()) + "},\n";
  if (rows.empty()) src += "    {\"\", nullptr, 0},\n";
  src += "};\n";

  src += "constexpr std::string_view kHashes[] = {\n";
  for (const auto& p : hashes) {
    auto it = rows.find(p);
    if (it == rows.end()) return fail("script " + p + " is not in the table");
    src += "    " + literal(hash_source(it->second.plain)) + ",\n";
  }
  if (hashes.empty()) src += "    \"\",\n";
  src += "};\n";

  std::string init_text;
  for (std::size_t i = 0; i < init.size(); ++i) {
    auto it = rows.find(init[i]);
    if (it == rows.end()) return fail("script " + init[i] + " is not in the table");
    if (i) init_text += '\n';
    init_text += it->second.plain;
  }
  src += "const unsigned char kInit[] = {\n" + byte_list(init_text) + "0};\n";
  src += "}  // namespace\n\n";
  src += "std::span<const AssetRow> asset_rows() { return {kRows, " + std::to_string(rows.size()) +
         "}; }\n";
  src += "std::span<const std::string_view> script_hashes() { return {kHashes, " +
         std::to_string(hashes.size()) + "}; }\n";
  src += "std::string_view main_init_script() {\n  return {reinterpret_cast<const char*>(kInit), " +
         std::to_string(init_text.size()) + "};\n}\n";
  src += "}  // namespace lumra::context::embedded\n";
  if (!write_file(out_path, src)) return fail("cannot write " + out_path);
  return 0;
}

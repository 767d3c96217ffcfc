// kelvo_embed - writes a C++ source holding a folder's files as a sorted Brotli asset table.
//
//   kelvo_embed OUT.cpp FUNCTION ROOT [FILE...]
//
// Every file under ROOT (or only the FILEs given, relative to ROOT) becomes one entry keyed
// by its path with one leading "/". Script files also get their CSP source hash. The output
// starts with a fingerprint of the inputs; when it already matches, nothing is rewritten,
// so an unchanged interface costs no compression and no recompilation.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Input {
  std::string key;
  fs::path path;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string content_type(const fs::path& p) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"},       {".htm", "text/html"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".css", "text/css"},          {".json", "application/json"},
      {".map", "application/json"}, {".png", "image/png"},         {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},     {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},        {".webp", "image/webp"},       {".woff", "font/woff"},
      {".woff2", "font/woff2"},     {".ttf", "font/ttf"},          {".otf", "font/otf"},
      {".txt", "text/plain"},       {".wasm", "application/wasm"},
  };
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

bool is_script(const fs::path& p) { return p.extension() == ".js" || p.extension() == ".mjs"; }

std::string compress(const std::string& raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

// "'sha256-<base64>'" of the bytes, the form a content-security policy names a script by.
std::string script_hash(const std::string& raw) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(raw.data(), raw.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// Octal escapes never swallow a following digit the way \x does.
std::string c_literal(const std::string& bytes) {
  std::string out = "\"";
  std::size_t line = 0;
  for (unsigned char c : bytes) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "\\%03o", c);
    out += buf;
    if (++line == 64) {
      out += "\"\n    \"";
      line = 0;
    }
  }
  return out + "\"";
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Raise when the generated form changes, so existing outputs are rewritten.
constexpr int kOutputVersion = 1;

std::string fingerprint(const std::vector<Input>& inputs, const std::string& function) {
  std::ostringstream s;
  s << kOutputVersion << '|' << function;
  for (const auto& in : inputs) {
    struct stat st {};
    if (::stat(in.path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + in.path.string());
    s << '|' << in.key << ':' << st.st_size << ':' << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string text = s.str();
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", digest[i]);
    hex += b;
  }
  return "// fingerprint " + hex;
}

std::vector<Input> collect(const fs::path& root, int argc, char** argv) {
  std::vector<Input> inputs;
  auto add = [&](const fs::path& p) {
    std::string rel = fs::relative(p, root).generic_string();
    inputs.push_back({"/" + rel, p});
  };
  if (argc > 0) {
    for (int i = 0; i < argc; ++i) add(root / argv[i]);
  } else {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) add(e.path());
    }
  }
  std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.key < b.key; });
  return inputs;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 4) {
    std::cerr << "usage: kelvo_embed OUT.cpp FUNCTION ROOT [FILE...]\n";
    return 2;
  }
  fs::path out_path = argv[1];
  std::string function = argv[2];
  fs::path root = argv[3];
  std::vector<Input> inputs = collect(root, argc - 4, argv + 4);

  std::string stamp = fingerprint(inputs, function);
  {
    std::ifstream existing(out_path);
    std::string first;
    if (existing && std::getline(existing, first) && first == stamp) return 0;
  }

  std::ostringstream src;
  src << stamp << "\n// Generated by kelvo_embed from " << root.generic_string() << "; do not edit.\n"
      << "#include \"shell/asset_table.h\"\n\nnamespace {\n\n";
  std::vector<std::string> hashes;
  std::ostringstream table;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::string raw = read_all(inputs[i].path);
    std::string packed = compress(raw);
    if (is_script(inputs[i].path)) hashes.push_back(script_hash(raw));
    src << "constexpr char kData" << i << "[] =\n    " << c_literal(packed) << ";\n";
    table << "    {" << quoted(inputs[i].key) << ", " << quoted(content_type(inputs[i].path)) << ", {kData" << i << ", "
          << packed.size() << "}, " << raw.size() << "},\n";
  }
  src << "\nconstexpr app_lib::shell::Asset kAssets[] = {\n" << table.str() << "};\n";
  if (!hashes.empty()) {
    src << "constexpr std::string_view kHashes[] = {\n";
    for (const auto& h : hashes) src << "    " << quoted(h) << ",\n";
    src << "};\n";
  }
  src << "\n}  // namespace\n\nnamespace app_lib::shell {\n\nconst AssetTable& " << function << "() {\n"
      << "  static const AssetTable table{kAssets, "
      << (hashes.empty() ? "std::span<const std::string_view>{}" : "kHashes") << "};\n"
      << "  return table;\n}\n\n}  // namespace app_lib::shell\n";

  fs::path tmp = out_path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << src.str();
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, out_path);
  return 0;
} catch (const std::exception& e) {
  std::cerr << "kelvo_embed: " << e.what() << "\n";
  return 1;
}

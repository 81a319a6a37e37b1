// arrayfile_probe: shows what the array file layer makes of a file.
//
//   arrayfile_probe open FILE [--bytes]
//       the format, whether the HDF5 fallback is open, the root dimensions (with inferred lengths),
//       the root variables with their dimensions and the global attribute names, as JSON.
//   arrayfile_probe read FILE NAME OUT [--bytes] [--first]
//       the variable's values as little-endian float64 into OUT; its shape as JSON on standard output.
//       --first reads the first record of a variable of rank three or more.
//   arrayfile_probe read-each FILE OUT_DIR [--bytes] [--first]
//       the same for every name on standard input (one a line) from one opening of the file: the k-th
//       name's values into OUT_DIR/k.f64 and one JSON line each, {"shape": [...]} or {"error": "..."}.
//
// --bytes opens the file from an in-memory image instead of by path. Failures print the layer's message
// on standard error and exit with status 1 (2 for usage).
#include <bit>
#include <cstring>
#include <cstdint>
#include <expected>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "arrayfile/file.hpp"
#include "core/atomic_file.hpp"

namespace {

using arrayfile::File;

int usage() {
  std::cerr << "usage: arrayfile_probe open FILE [--bytes]\n"
               "       arrayfile_probe read FILE NAME OUT [--bytes] [--first]\n"
               "       arrayfile_probe read-each FILE OUT_DIR [--bytes] [--first] < NAMES\n";
  return 2;
}

std::expected<File, arrayfile::Error> open_file(const std::string& path, bool from_bytes) {
  if (!from_bytes) return File::open_with_options(path, {});
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return File::from_bytes_with_options(bytes, {});
}

nlohmann::json describe(const File& file) {
  nlohmann::json doc;
  doc["format"] = std::string(varfile::format_name(file.format()));
  doc["fallback"] = file.hdf5_fallback() != nullptr;
  doc["dimensions"] = nlohmann::json::array();
  doc["variables"] = nlohmann::json::array();
  doc["attributes"] = nlohmann::json::array();
  auto root = file.reader()->root_group();
  if (!root) {
    doc["root_error"] = root.error().message();
    return doc;
  }
  for (const auto& d : (*root)->dimensions) {
    auto dim = file.dimension(d.name);
    if (!dim) continue;
    doc["dimensions"].push_back({{"name", dim->name}, {"size", dim->size}, {"unlimited", dim->unlimited}});
  }
  for (const auto& v : (*root)->variables) {
    auto var = file.variable(v.name);
    if (!var) continue;
    nlohmann::json dims = nlohmann::json::array();
    for (const auto& d : var->dimensions) dims.push_back({{"name", d.name}, {"size", d.size}});
    doc["variables"].push_back(
        {{"name", var->name}, {"dtype", static_cast<int>(var->dtype)}, {"dimensions", dims}});
  }
  for (const auto& a : (*root)->attributes) doc["attributes"].push_back(a.name);
  return doc;
}

// The variable's values as little-endian float64 into `out`, and its shape; or the layer's message.
std::expected<nlohmann::json, std::string> read_into(const File& file, const std::string& name, bool first,
                                                     const std::string& out) {
  auto read = first ? file.read_array_f64_first_record_or_all(name) : file.read_array_f64(name);
  if (!read) return std::unexpected(read.error().message());
  std::vector<std::uint8_t> bytes(read->data.size() * sizeof(double));
  for (std::size_t i = 0; i < read->data.size(); ++i) {
    auto bits = std::bit_cast<std::uint64_t>(read->data[i]);
    if constexpr (std::endian::native == std::endian::big) bits = std::byteswap(bits);
    std::memcpy(bytes.data() + i * sizeof(double), &bits, sizeof(double));
  }
  if (auto ec = corvane_core::write_file_atomic(out, bytes))
    return std::unexpected("cannot write " + out + ": " + ec.message());
  return nlohmann::json{{"shape", read->shape}};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  bool from_bytes = false;
  bool first = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bytes") {
      from_bytes = true;
    } else if (a == "--first") {
      first = true;
    } else {
      args.push_back(a);
    }
  }
  if (args.size() == 2 && args[0] == "open") {
    auto file = open_file(args[1], from_bytes);
    if (!file) {
      std::cerr << file.error().message() << "\n";
      return 1;
    }
    std::cout << describe(*file).dump() << "\n";
    return 0;
  }
  if (args.size() == 4 && args[0] == "read") {
    auto file = open_file(args[1], from_bytes);
    if (!file) {
      std::cerr << file.error().message() << "\n";
      return 1;
    }
    auto read = read_into(*file, args[2], first, args[3]);
    if (!read) {
      std::cerr << read.error() << "\n";
      return 1;
    }
    std::cout << read->dump() << "\n";
    return 0;
  }
  if (args.size() == 3 && args[0] == "read-each") {
    auto file = open_file(args[1], from_bytes);
    if (!file) {
      std::cerr << file.error().message() << "\n";
      return 1;
    }
    std::string name;
    for (std::size_t k = 0; std::getline(std::cin, name); ++k) {
      auto read = read_into(*file, name, first, args[2] + "/" + std::to_string(k) + ".f64");
      std::cout << (read ? *read : nlohmann::json{{"error", read.error()}}).dump() << "\n";
    }
    return 0;
  }
  return usage();
}

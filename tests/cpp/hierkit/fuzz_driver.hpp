// The fuzz-style driver: everything the reader can be asked to do with one file image, run on
// hostile bytes. It must return (errors are fine) without crashing, hanging or allocating wildly;
// the ASan tree runs it over the crashers folder and over truncated and corrupted real files.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "hierkit/dataset.hpp"
#include "hierkit/file.hpp"
#include "hierkit/group.hpp"
#include "hierkit/read.hpp"

namespace hierkit_test {

// Opens `bytes` and parses the object headers at `addresses` and at every address they link to.
inline void exercise(std::vector<std::uint8_t> bytes, const std::vector<std::uint64_t>& addresses) {
  hierkit::Hdf5OpenOptions options;
  options.limits.max_metadata_block = 1 << 20;
  auto file = hierkit::Hdf5File::from_vec_with_options(std::move(bytes), options);
  if (!file) return;
  std::vector<std::uint64_t> todo = addresses;
  if (auto root = file->root_address()) todo.push_back(*root);
  std::set<std::uint64_t> seen;
  while (!todo.empty() && seen.size() < 256) {
    const std::uint64_t address = todo.back();
    todo.pop_back();
    if (!seen.insert(address).second) continue;
    auto header = file->object_header(address);
    if (!header) {
      (void)header.error().message();
      continue;
    }
    for (const auto& m : (*header)->messages) {
      if (const auto* link = std::get_if<hierkit::LinkMessage>(&m)) {
        if (const auto* hard = std::get_if<hierkit::link_target::Hard>(&link->target))
          todo.push_back(hard->address);
      }
      if (const auto* type = std::get_if<hierkit::Datatype>(&m)) (void)hierkit::dtype_element_size(*type);
    }
  }
  // The navigation layer: every group reachable from the root, its attributes and its datasets.
  auto root = file->root_group();
  if (!root) return;
  std::vector<hierkit::Group> groups{*root};
  std::set<std::uint64_t> visited;
  while (!groups.empty() && visited.size() < 64) {
    hierkit::Group g = groups.back();
    groups.pop_back();
    if (!visited.insert(g.address()).second) continue;
    if (auto attributes = g.attributes()) {
      for (const auto& a : *attributes) {
        (void)a.read_string();
        (void)a.read_as_f64();
      }
    }
    auto members = g.resolve_member_objects();
    if (!members) continue;
    for (auto& sub : members->first) groups.push_back(sub);
    for (const auto& d : members->second) {
      for (const auto& a : d.attributes()) {
        (void)a.read_strings();
        (void)a.read_string();
      }
      // The read paths: whole dataset and one strided hyperslab, as raw element bytes.
      hierkit::Selection all, strided;
      for (auto n : d.shape()) {
        all.push_back(hierkit::sel::Slice{0, n, 1});
        strided.push_back(hierkit::sel::Slice{n / 3, n, 2});
      }
      for (const auto* s : {&all, &strided}) {
        if (auto r = hierkit::normalize_selection(*s, d.shape()); r && r->total < (1u << 20)) {
          (void)hierkit::read_selection_bytes(d, *r);
          if (s == &all) (void)hierkit::read_array<std::int16_t>(d);
          // The whole-dataset assembly of chunked data (twice: the second may use the kept image).
          if (s == &all && hierkit::has_allocated_chunk_index(d)) {
            (void)hierkit::read_whole_chunked_bytes(d);
            (void)hierkit::read_whole_chunked_bytes(d);
          }
        }
      }
    }
  }
}

}  // namespace hierkit_test

// Groups: children from symbol tables, compact links or dense links (fractal heap and name index),
// soft links resolved by path with a depth limit, child groups and datasets, group attributes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hierkit/attribute.hpp"
#include "hierkit/error.hpp"

namespace hierkit {

struct FileContext;
class Dataset;

struct ChildEntry {
  std::string name;
  std::uint64_t address;
};

class Group {
 public:
  Group(std::string name, std::shared_ptr<const FileContext> context, std::uint64_t address,
        std::uint64_t root)
      : name_(std::move(name)), context_(std::move(context)), address_(address), root_address_(root) {}

  const std::string& name() const { return name_; }
  std::uint64_t address() const { return address_; }
  const std::shared_ptr<const FileContext>& context() const { return context_; }

  // Children in listing order (symbol table, or compact links then dense links). Soft links that
  // cannot be resolved and external links are left out.
  Result<std::vector<ChildEntry>> children() const { return resolve_children_with_link_depth(0); }
  Result<std::vector<ChildEntry>> resolve_children_with_link_depth(std::uint32_t depth) const;
  Result<std::uint64_t> resolve_soft_link_depth(const std::string& path, std::uint32_t depth) const;
  static Result<bool> is_group_at(const FileContext& context, std::uint64_t address);

  Result<Group> group(const std::string& name) const;
  Result<Dataset> dataset(const std::string& name) const;
  // Child groups and datasets in children order; children that open as neither are skipped.
  Result<std::pair<std::vector<Group>, std::vector<Dataset>>> resolve_member_objects() const;
  Result<std::vector<Attribute>> attributes() const;
  Result<Attribute> attribute(const std::string& name) const;

 private:
  Result<Group> group_at_depth(const std::string& name, std::uint32_t depth) const;
  // The group's links as stored: symbol-table entries (as hard links), or compact then dense links.
  Result<std::vector<LinkMessage>> links() const;
  // The address one named link leads to (soft links resolved at `depth`).
  Result<std::uint64_t> lookup_link(const std::string& name, std::uint32_t depth) const;
  Result<std::vector<ChildEntry>> resolve_children_uncached(std::uint32_t depth) const;
  std::string name_;
  std::shared_ptr<const FileContext> context_;
  std::uint64_t address_;
  std::uint64_t root_address_;
};

}  // namespace hierkit

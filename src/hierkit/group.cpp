/*
 * Lists and looks up the members and attributes of a group. links() gathers the raw links from
 * whichever storage the object header describes: messages in the header itself, a fractal heap
 * with its index, or a symbol table. Listing turns those links into names with addresses and
 * caches the result in the shared context, while soft links are followed by lookup_link and
 * resolve_soft_link_depth calling each other with a growing depth. Opening a member then inspects
 * the header at its address to tell groups from datasets.
 */
#include "hierkit/group.hpp"

#include <fmt/format.h>

#include <cstring>
#include <set>
#include <string_view>
#include <utility>

#include "hierkit/btree.hpp"
#include "hierkit/dataset.hpp"
#include "hierkit/file.hpp"
#include "hierkit/heaps.hpp"

namespace hierkit {

namespace {

// Resolutions at depths 0 to 15 proceed and the one at 16 fails, which is how a pair of links
// naming each other comes to an end.
constexpr std::uint32_t kMaxSoftLinkDepth = 16;

// Symbol-table entries as links. An entry of cache type 2 is a soft link whose path sits in the
// local heap at the offset its scratch pad holds (its object header address is undefined).
Result<std::vector<LinkMessage>> symbol_table_children(const FileContext& ctx, const msg::SymbolTable& st) {
  const Storage& storage = *ctx.storage;
  const std::uint8_t O = ctx.O(), L = ctx.L();
  HK_TRY(const auto heap, LocalHeap::parse_at_storage(storage, st.heap_address, O, L));
  // One read of the name segment serves every name of the listing.
  HK_TRY(const auto segment, heap.data_segment(storage, ctx.limits()));
  HK_TRY(const auto leaves, btree_v1::collect_leaves(storage, st.btree_address, O, L, std::nullopt, {},
                                                     std::nullopt, ctx.limits()));
  std::vector<LinkMessage> out;
  for (const auto& leaf : leaves) {
    const std::uint64_t node = leaf.child;
    const std::uint64_t total = storage.len();
    const std::uint64_t want = 2ull * O + 8;
    // The entry count is needed before the node's full size is known, so a short prefix is read
    // first, cut at the end of the storage. The comparison with total keeps the subtraction from
    // wrapping for a node address past the end.
    HK_TRY(const auto prefix, storage.read_range(node, node < total ? std::min(want, total - node) : want));
    Cursor p(prefix.bytes());
    HK_TRY(const auto sig, p.read_bytes(4));
    if (std::memcmp(sig.data(), "SNOD", 4) != 0)
      return invalid_data(fmt::format("expected SNOD signature at offset 0x{:x}", node));
    HK_TRY(const std::uint8_t version, p.read_u8());
    if (version != 1) return invalid_data(fmt::format("unsupported symbol table node version {}", version));
    HK_CHECK(p.skip(1));
    HK_TRY(const std::uint16_t count, p.read_u16_le());
    // An entry takes two addresses and 24 more bytes: with 8-byte offsets and 3 entries, the node
    // is 8 + 3 * 40 = 128 bytes.
    HK_TRY(const auto whole, storage.read_range(node, 8 + std::uint64_t{count} * (2ull * O + 24)));
    Cursor c(whole.bytes());
    HK_TRY(const auto parsed, SymbolTableNode::parse(c, O));
    for (const auto& e : parsed.entries) {
      HK_TRY(auto name, LocalHeap::string_at(segment.bytes(), e.link_name_offset));
      if (e.cache_type == 2) {
        const std::uint32_t value_offset = e.scratch_pad[0] | (e.scratch_pad[1] << 8) |
                                           (e.scratch_pad[2] << 16) |
                                           (static_cast<std::uint32_t>(e.scratch_pad[3]) << 24);
        HK_TRY(auto target, LocalHeap::string_at(segment.bytes(), value_offset));
        out.push_back(LinkMessage{std::nullopt, std::move(name), link_target::Soft{std::move(target)}});
      } else {
        out.push_back(LinkMessage{std::nullopt, std::move(name), link_target::Hard{e.object_header_address}});
      }
    }
  }
  return out;
}

// The B-tree records hold only heap ids; the link messages themselves lie in the fractal heap.
// Both name and creation-order records carry such an id, and other record types are skipped.
Result<std::vector<LinkMessage>> dense_links(const FileContext& ctx, const LinkInfoMessage& info) {
  const Storage& storage = *ctx.storage;
  const std::uint8_t O = ctx.O(), L = ctx.L();
  HK_TRY(const auto heap, FractalHeap::parse_at_storage(storage, info.fractal_heap_address, O, L));
  HK_TRY(const auto header, btree_v2::Header::parse_at_storage(storage, info.name_index_address, O, L));
  HK_TRY(const auto records,
         btree_v2::collect_records(storage, header, O, L, std::nullopt, std::nullopt, ctx.limits()));
  std::vector<LinkMessage> out;
  for (const auto& r : records) {
    const std::vector<std::uint8_t>* id = nullptr;
    if (const auto* n = std::get_if<btree_v2::LinkName>(&r)) id = &n->heap_id;
    if (const auto* n = std::get_if<btree_v2::LinkCreationOrder>(&r)) id = &n->heap_id;
    if (id == nullptr) continue;
    HK_TRY(auto bytes, heap.get_object(*id, storage, ctx.limits()));
    std::span<const std::uint8_t> body(bytes);
    // A link message begins with version 1. If the first byte is not 1 but the fifth is, the
    // message is taken to start four bytes in.
    if (body.size() >= 5 && body[0] != 1 && body[4] == 1) body = body.subspan(4);
    Cursor c(body);
    HK_TRY(auto link, messages::parse_link(c, O, body.size()));
    out.push_back(std::move(link));
  }
  return out;
}

// Empty parts are dropped, so "/a//b/" gives a and b, and "/" gives no parts at all.
std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t j = path.find('/', i);
    const std::size_t end = j == std::string::npos ? path.size() : j;
    if (end > i) parts.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return parts;
}

}  // namespace

// A symbol table takes precedence over other links, and the optional lets an empty one count as
// found. Otherwise the header's own links come first, followed by the dense ones if the heap
// address is defined. info points into the header's messages, so header must stay alive until
// dense_links returns.
Result<std::vector<LinkMessage>> Group::links() const {
  HK_TRY(const auto header, context_->get_or_parse_header(address_));
  std::vector<LinkMessage> compact;
  const LinkInfoMessage* info = nullptr;
  std::optional<std::vector<LinkMessage>> symbol_children;
  for (const auto& m : header->messages) {
    if (const auto* l = std::get_if<LinkMessage>(&m)) compact.push_back(*l);
    if (const auto* i = std::get_if<LinkInfoMessage>(&m)) info = i;
    if (const auto* st = std::get_if<msg::SymbolTable>(&m)) {
      HK_SET(symbol_children, symbol_table_children(*context_, *st));
    }
  }
  if (symbol_children) return std::move(*symbol_children);
  if (info != nullptr && !is_undefined_address(info->fractal_heap_address, context_->O())) {
    HK_TRY(auto dense, dense_links(*context_, *info));
    for (auto& l : dense) compact.push_back(std::move(l));
  }
  return compact;
}

// Only lists made at depth 0 are cached: deeper calls have fewer soft-link steps left and may miss
// members that a direct lookup would find. A failed resolution returns before anything is stored,
// so the next call tries again.
Result<std::vector<ChildEntry>> Group::resolve_children_with_link_depth(std::uint32_t depth) const {
  // The file does not change under the reader: the members found from the group itself (depth 0)
  // are kept for the next lookup in it.
  if (depth == 0) {
    std::shared_ptr<const std::vector<std::pair<std::string, std::uint64_t>>> kept;
    {
      std::lock_guard lock(context_->children_mutex);
      if (auto it = context_->children_cache.find(address_); it != context_->children_cache.end()) kept = it->second;
    }
    if (!kept) {
      HK_TRY(const auto found, resolve_children_uncached(0));
      auto made = std::make_shared<std::vector<std::pair<std::string, std::uint64_t>>>();
      made->reserve(found.size());
      for (const auto& c : found) made->emplace_back(c.name, c.address);
      kept = made;
      // The lock is not held while links are read, so two threads may both build the list. emplace
      // then keeps the first one, and each thread goes on with its own copy.
      std::lock_guard lock(context_->children_mutex);
      context_->children_cache.emplace(address_, kept);
    }
    std::vector<ChildEntry> out;
    out.reserve(kept->size());
    for (const auto& [name, address] : *kept) out.push_back({name, address});
    return out;
  }
  return resolve_children_uncached(depth);
}

Result<std::vector<ChildEntry>> Group::resolve_children_uncached(std::uint32_t depth) const {
  HK_TRY(const auto links, this->links());
  std::vector<ChildEntry> out;
  // A group may hold a great many links; duplicates are found by a set, not by rescanning the list.
  std::set<std::pair<std::string_view, std::uint64_t>> listed;
  // listed holds views into the names in links, so links must stay unchanged while the set is in
  // use. Two links count as duplicates only if both name and address match.
  for (const auto& link : links) {
    std::optional<std::uint64_t> address;
    if (const auto* h = std::get_if<link_target::Hard>(&link.target)) address = h->address;
    if (const auto* s = std::get_if<link_target::Soft>(&link.target)) {
      // A soft link that cannot be resolved is left out of the listing instead of failing the
      // whole group.
      if (auto r = resolve_soft_link_depth(s->path, depth)) address = *r;
    }
    if (!address) continue;
    if (listed.emplace(link.name, *address).second) out.push_back({link.name, *address});
  }
  return out;
}

// Searches the raw links, not the resolved children, so that only the link asked for is followed.
// A match that is neither hard nor soft does not end the search, which then finishes as
// GroupNotFound unless another link fits.
Result<std::uint64_t> Group::lookup_link(const std::string& name, std::uint32_t depth) const {
  HK_TRY(const auto links, this->links());
  for (const auto& link : links) {
    if (link.name != name) continue;
    if (const auto* h = std::get_if<link_target::Hard>(&link.target)) return h->address;
    if (const auto* s = std::get_if<link_target::Soft>(&link.target))
      return resolve_soft_link_depth(s->path, depth);
  }
  return fail(error_payload::GroupNotFound{name});
}

// Follows only the links the path names, one level deeper per soft link, so a cycle ends after
// 16 resolutions and a group full of cyclic links costs no more than one chain.
Result<std::uint64_t> Group::resolve_soft_link_depth(const std::string& path, std::uint32_t depth) const {
  if (depth >= kMaxSoftLinkDepth) {
    return fail(Error::other(
        fmt::format("soft link resolution exceeded maximum depth ({}) \xE2\x80\x94 possible cycle at '{}'",
                    kMaxSoftLinkDepth, path)));
  }
  const auto parts = split_path(path);
  if (parts.empty()) return root_address_;
  Group current = path.starts_with('/') ? Group("", context_, root_address_, root_address_) : *this;
  // Every part but the last has to be a group, since the walk continues inside it. For "/a/b/c"
  // that is a and b; c may be any object.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    HK_TRY(const auto address, current.lookup_link(parts[i], depth + 1));
    HK_TRY(const bool is_group, is_group_at(*context_, address));
    if (!is_group)
      return fail(error_payload::GroupNotFound{fmt::format("'{}' is a dataset, not a group", parts[i])});
    current = Group(parts[i], context_, address, root_address_);
  }
  auto found = current.lookup_link(parts.back(), depth + 1);
  // Only a missing final name is reworded to give the full path; other errors, such as the depth
  // limit, are passed on as they are.
  if (!found && found.error().is<error_payload::GroupNotFound>()) {
    return fail(Error::other(fmt::format("soft link target '{}' not found", path)));
  }
  return found;
}

// The first telling message decides: a data layout means a dataset, link or symbol-table messages
// mean a group. A header with none of these counts as a group.
Result<bool> Group::is_group_at(const FileContext& context, std::uint64_t address) {
  HK_TRY(const auto header, context.get_or_parse_header(address));
  for (const auto& m : header->messages) {
    if (std::holds_alternative<DataLayout>(m)) return false;
    if (std::holds_alternative<LinkMessage>(m) || std::holds_alternative<LinkInfoMessage>(m) ||
        std::holds_alternative<GroupInfoMessage>(m) || std::holds_alternative<msg::SymbolTable>(m)) {
      return true;
    }
  }
  return true;
}

Result<Group> Group::group_at_depth(const std::string& name, std::uint32_t depth) const {
  HK_TRY(const auto children, resolve_children_with_link_depth(depth));
  // The name is compared whole with each child's name, so a path with slashes is not walked here.
  for (const auto& c : children) {
    if (c.name != name) continue;
    HK_TRY(const bool is_group, is_group_at(*context_, c.address));
    if (!is_group)
      return fail(error_payload::GroupNotFound{fmt::format("'{}' is a dataset, not a group", name)});
    return Group(name, context_, c.address, root_address_);
  }
  return fail(error_payload::GroupNotFound{name});
}

Result<Group> Group::group(const std::string& name) const {
  return group_at_depth(name, 0);
}

Result<Dataset> Group::dataset(const std::string& name) const {
  HK_TRY(const auto children, resolve_children_with_link_depth(0));
  for (const auto& c : children) {
    if (c.name != name) continue;
    HK_TRY(auto ds, Dataset::try_open_child(context_, c));
    // An empty result means the member exists but is not a dataset, and it is reported just like a
    // missing name.
    if (!ds) return fail(error_payload::DatasetNotFound{name});
    return std::move(*ds);
  }
  return fail(error_payload::DatasetNotFound{name});
}

Result<std::pair<std::vector<Group>, std::vector<Dataset>>> Group::resolve_member_objects() const {
  HK_TRY(const auto children, resolve_children_with_link_depth(0));
  std::pair<std::vector<Group>, std::vector<Dataset>> out;
  for (const auto& c : children) {
    auto is_group = is_group_at(*context_, c.address);
    if (is_group && *is_group) {
      out.first.emplace_back(c.name, context_, c.address, root_address_);
      continue;
    }
    // A member that cannot be opened is skipped here so the rest of the group stays listable; it
    // reports its own error when asked for by name.
    auto ds = Dataset::try_open_child(context_, c);
    if (ds && *ds) {
      out.second.push_back(std::move(**ds));
    } else if (!is_group) {
      out.first.emplace_back(c.name, context_, c.address, root_address_);
    }
  }
  return out;
}

Result<std::vector<Attribute>> Group::attributes() const {
  HK_TRY(const auto header, context_->get_or_parse_header(address_));
  HK_TRY(const auto messages,
         collect_attribute_messages_storage(header->messages, *context_->storage, context_->O(),
                                            context_->L(), context_->limits()));
  std::vector<Attribute> out;
  for (const auto& m : messages) out.push_back(attribute_from_message_storage(m, *context_));
  return out;
}

// Builds all attributes before searching, so an error while collecting them fails the lookup even
// if the wanted one is intact.
Result<Attribute> Group::attribute(const std::string& name) const {
  HK_TRY(auto all, attributes());
  for (auto& a : all) {
    if (a.name == name) return std::move(a);
  }
  return fail(error_payload::AttributeNotFound{name});
}

}  // namespace hierkit

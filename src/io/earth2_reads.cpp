/*
 * Reads one horizontal field from an HDF5 or array-file archive as doubles, checks its count and
 * shape against the grid, and puts its columns in grid order with reorder_lon as the last step.
 * The plain and single-member readers try HDF5 first and go on to the array file's own reads only
 * when that gives nothing; an error stops them at once. read_2d_selected probes the shape and then
 * picks a stored aggregate, one member by selection, or a reduction over the whole stack.
 * Statistics are computed in file column order and reordered once, on the result. Failures come
 * back as IoError values.
 */
#include "io/earth2_reads.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace corvane_io::earth2_archive {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

IoError archive_read_error(std::string text) {
  return IoError::earth2_archive(std::move(text));
}

// Fixes the first axis to one member and spans both grid axes. It fits three-dimensional datasets
// only, so read_hdf5_2d confirms the member layout before building it.
hierkit::Selection hdf5_member_selection(std::uint16_t member) {
  return {hierkit::sel::Index{member}, hierkit::sel::Slice{0, UINT64_MAX, 1},
          hierkit::sel::Slice{0, UINT64_MAX, 1}};
}

// The array-file counterpart. Its caller does not check the layout beforehand but tests the result
// with is_plane, so a result that still had three axes would be refused.
varfile::Selection nc_member_selection(std::uint16_t member) {
  return {varfile::SelectionElem::index(member), varfile::SelectionElem::all(),
          varfile::SelectionElem::all()};
}

// Accepts a flat field or rows by columns, in that order. On a 721 by 1440 grid these are
// [1038240] and [721, 1440]; [1440, 721] is refused although its count is the same.
bool is_plane(const std::vector<std::uint64_t>& shape, const Earth2Grid& grid) {
  return (shape.size() == 1 && shape[0] == grid.count()) ||
         (shape.size() == 2 && shape[0] == grid.ny && shape[1] == grid.nx);
}

// Says nothing about the member count: [0, ny, nx] passes too, so callers must deal with an empty
// first axis and with the member range themselves.
bool is_member_stack(const std::vector<std::uint64_t>& shape, const Earth2Grid& grid) {
  return shape.size() == 3 && shape[1] == grid.ny && shape[2] == grid.nx;
}

// IEEE 754 total order as a signed integer of the same width: negative NaNs, -inf, ..., -0, +0, ...,
// +inf, NaNs. Applying it twice gives back the bits.
template <typename F>
using KeyOf = std::conditional_t<sizeof(F) == 8, std::int64_t, std::int32_t>;

// Turns a float into an integer that sorts with plain integer comparison, which stays a strict
// order even with NaN members, where comparing floats with < would not.
template <typename F>
KeyOf<F> total_order_key(F v) {
  using K = KeyOf<F>;
  const auto bits = std::bit_cast<K>(v);
  // Bits of negative floats grow with magnitude, so read as integers they sort backwards. Flipping
  // every bit but the sign reverses them: -1.0f becomes -1065353217 and -2.0f becomes -1073741825,
  // which is lower as it should be. -0.0f becomes -1, just below +0.0f at 0.
  return bits >= 0 ? bits : bits ^ std::numeric_limits<K>::max();
}

// round(q * (M - 1)), halves away from zero, at most M - 1.
std::size_t percentile_position(double q, std::size_t members) {
  // Needs at least one member, because members - 1 is unsigned. With 50 members, q = 0.1 gives 4.9
  // and position 5, 0.5 gives 24.5 and position 25, and 0.9 gives 44.1 and position 44. The median
  // of an even ensemble is therefore the upper of the two middle members, not their average.
  const double pos = std::round(q * static_cast<double>(members - 1));
  return std::min(static_cast<std::size_t>(pos), members - 1);
}

}  // namespace

std::string shape_text(const std::vector<std::uint64_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// An empty result lets a caller try another reader, while an error is final. A given member
// demands the [member, ny, nx] layout and makes any other shape an error; without a member, a
// stack yields its member 0 and an unknown layout yields an empty result.
OptionalField read_hdf5_2d(const hierkit::Hdf5File& file, const Earth2Grid& grid, std::string_view name,
                           std::optional<std::uint16_t> member) {
  const auto dataset = file.dataset(std::string(name));
  // Whatever the reason the dataset did not open, it counts as absent here and the reason is
  // dropped.
  if (!dataset) return std::nullopt;
  const auto shape = hdf5_dataset_shape(*dataset);
  std::optional<hierkit::Selection> selection;
  if (member) {
    if (!is_member_stack(shape, grid)) {
      return std::unexpected(archive_read_error(
          fmt::format("member {} selector requested for variable {} with unsupported shape {}; expected "
                      "[member, {}, {}]",
                      *member, name, shape_text(shape), grid.ny, grid.nx)));
    }
    // Members count from zero, so a file with 50 of them ends at 49. An empty member axis is
    // refused here as well, since 0 >= 0.
    if (*member >= shape[0]) {
      return std::unexpected(archive_read_error(fmt::format(
          "member {} requested for variable {}, but file has {} members", *member, name, shape[0])));
    }
    selection = hdf5_member_selection(*member);
  } else if (is_member_stack(shape, grid)) {
    // Without this check the default selection below would ask for member 0 of a stack that has
    // none.
    if (shape[0] == 0)
      return std::unexpected(
          archive_read_error(fmt::format("variable {} has an empty member dimension", name)));
    selection = hdf5_member_selection(0);
  } else if (!is_plane(shape, grid)) {
    // read_2d reports this as a variable not found when the archive is open as HDF5, and goes on
    // to the array file's own reader otherwise.
    return std::nullopt;
  }
  // Both branches below compare the number of values read with the grid before reordering, so
  // reorder_lon is handed exactly one field.
  const auto wrong_count = [&](std::size_t got) {
    return archive_read_error(fmt::format("variable {} had {} values, expected {}", name, got, grid.count()));
  };
  // 32-bit fields are widened while their columns are reordered: one pass, no intermediate copy.
  if (const auto* fp = dataset->datatype().get_if<hierkit::dt::FloatingPoint>(); fp && fp->size == 4) {
    // With no selection the shape is already known to be a single plane, so reading the whole
    // dataset still reads just one field.
    auto array =
        selection ? hierkit::read_slice<float>(*dataset, *selection) : hierkit::read_array<float>(*dataset);
    if (!array) return std::unexpected(hdf5_read_error(array.error()));
    if (array->data.size() != grid.count()) return std::unexpected(wrong_count(array->data.size()));
    return reorder_lon(std::span<const float>(array->data), grid);
  }
  // Every type other than a 4-byte float comes this way and is converted to doubles by the helper.
  auto values = selection ? read_hdf5_values_f64_slice(*dataset, *selection) : read_hdf5_values_f64(*dataset);
  if (!values) return std::unexpected(std::move(values.error()));
  if (values->size() != grid.count()) return std::unexpected(wrong_count(values->size()));
  return reorder_lon(std::move(*values), grid);
}

OptionalField read_hdf5_path_2d(const arrayfile::File& file, const Earth2Grid& grid, std::string_view name,
                                std::optional<std::uint16_t> member) {
  if (!file.path()) return std::nullopt;
  const auto handle = get_or_open_cached_hdf5(*file.path());
  // Not HDF5 (a classic archive) or unreadable as such: the array file's own reads follow.
  if (!handle) return std::nullopt;
  // Once the path has opened as HDF5, an error from this read is final: the callers return it
  // without trying the array file's own reader.
  return read_hdf5_2d(**handle, grid, name, member);
}

// Gives the deterministic field. An archive open as HDF5 has a single source; an array file is
// tried as HDF5 through its path first and through its own reader second.
std::expected<std::vector<double>, IoError> read_2d(const Earth2DataFile& file, const Earth2Grid& grid,
                                                    std::string_view name) {
  if (const auto* h = file.hdf5()) {
    auto field = read_hdf5_2d(*h, grid, name, std::nullopt);
    if (!field) return std::unexpected(std::move(field.error()));
    // A missing dataset and one with an unsupported layout both arrive as an empty result, so they
    // share this message.
    if (!*field)
      return std::unexpected(
          archive_read_error(fmt::format("variable {} not found in Earth2 HDF5 file", name)));
    return std::move(**field);
  }
  // Relies on array_file() being set whenever hdf5() is null.
  const auto& array = *file.array_file();
  auto field = read_hdf5_path_2d(array, grid, name, std::nullopt);
  if (!field) return std::unexpected(std::move(field.error()));
  if (*field) return std::move(**field);
  auto read = array.read_array_f64_first_record_or_all(name);
  if (!read)
    return std::unexpected(
        archive_read_error(fmt::format("failed to read {}: {}", name, read.error().message())));
  if (read->data.size() != grid.count()) {
    return std::unexpected(archive_read_error(
        fmt::format("variable {} had {} values, expected {}", name, read->data.size(), grid.count())));
  }
  // The count alone is not enough: a result shaped [1, ny, nx] holds the right number of values
  // and is still refused here.
  if (!is_plane(read->shape, grid)) {
    return std::unexpected(
        archive_read_error(fmt::format("variable {} had unsupported shape {}; expected [{}, {}]", name,
                                       shape_text(read->shape), grid.ny, grid.nx)));
  }
  return reorder_lon(std::move(read->data), grid);
}

// Follows the same order of sources as read_2d, but with an explicit member, so a variable without
// a member axis is an error on the HDF5 path and not a reason to fall back.
std::expected<std::vector<double>, IoError> read_member_2d_slice(const Earth2DataFile& file,
                                                                 const Earth2Grid& grid,
                                                                 std::string_view name,
                                                                 std::uint16_t member) {
  if (const auto* h = file.hdf5()) {
    auto field = read_hdf5_2d(*h, grid, name, member);
    if (!field) return std::unexpected(std::move(field.error()));
    if (!*field)
      return std::unexpected(
          archive_read_error(fmt::format("variable {} not found in Earth2 HDF5 file", name)));
    return std::move(**field);
  }
  const auto& array = *file.array_file();
  auto field = read_hdf5_path_2d(array, grid, name, member);
  if (!field) return std::unexpected(std::move(field.error()));
  if (*field) return std::move(**field);
  // Passes the selection to the underlying reader so that one member is read and not the stack. No
  // shape or member range is checked ahead, so an unsuitable variable shows up as a read error or
  // in the two checks on the result.
  auto read = array.reader()->read_variable_slice_as_f64(name, nc_member_selection(member));
  if (!read) {
    // The reader's error is wrapped as an array-file error first, so its text comes from the same
    // message function as other array-file failures.
    return std::unexpected(
        archive_read_error(fmt::format("failed to read member {} slice for {}: {}", member, name,
                                       arrayfile::Error::netcdf(std::move(read.error())).message())));
  }
  auto data = arrayfile::DataArray::from_array(std::move(*read));
  if (data.data.size() != grid.count()) {
    return std::unexpected(
        archive_read_error(fmt::format("member {} slice for variable {} had {} values, expected {}", member,
                                       name, data.data.size(), grid.count())));
  }
  if (!is_plane(data.shape, grid)) {
    return std::unexpected(archive_read_error(
        fmt::format("member {} slice for variable {} had unsupported shape {}; expected [{}, {}]", member,
                    name, shape_text(data.shape), grid.ny, grid.nx)));
  }
  return reorder_lon(std::move(data.data), grid);
}

namespace {

// Over 32- or 64-bit member values; sums and comparisons are made on the values widened to 64 bits,
// so a 32-bit stack gives what its widened copy would, without the copy.
template <typename F>
std::vector<double> member_statistic_of(const F* values, std::size_t members, std::size_t count,
                                        Earth2EnsembleStat stat) {
  using K = KeyOf<F>;
  std::vector<double> out(count);
  // Mean and variance are both divided by M, so Std is the population form, not the M - 1 form.
  // Members 1 and 3 give mean 2, squared deviations 1 + 1, and sqrt(2 / 2) = 1; a single finite
  // member gives 0.
  const double m = static_cast<double>(members);
  // Each grain handles a run of points; member-major streaming keeps the summation order of the
  // per-column definition while reading memory in order.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 4096),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      // Runs do not overlap and each task writes only out[lo, hi), so no locking
                      // is needed. Each point adds its members in the same order however the range
                      // is split, so the result does not depend on the number of threads.
                      const std::size_t lo = r.begin(), hi = r.end();
                      switch (stat) {
                        case Earth2EnsembleStat::Mean:
                        case Earth2EnsembleStat::Std: {
                          std::fill(out.begin() + lo, out.begin() + hi, 0.0);
                          for (std::size_t k = 0; k < members; ++k) {
                            // Value j of member k lies at k * count + j.
                            const F* row = values + k * count;
                            for (std::size_t j = lo; j < hi; ++j) out[j] += row[j];
                          }
                          // out holds the sum up to this line and the mean after it. The Std pass
                          // below subtracts that mean, so the division has to be finished first.
                          for (std::size_t j = lo; j < hi; ++j) out[j] /= m;
                          if (stat == Earth2EnsembleStat::Std) {
                            // Local to the task and indexed from lo, because out still holds the
                            // means while the squares are being added up.
                            std::vector<double> sq(hi - lo, 0.0);
                            for (std::size_t k = 0; k < members; ++k) {
                              const F* row = values + k * count;
                              for (std::size_t j = lo; j < hi; ++j) {
                                const double d = row[j] - out[j];
                                sq[j - lo] += d * d;
                              }
                            }
                            // Replaces the mean with the deviation, which is possible only now
                            // that every member has been compared with the mean.
                            for (std::size_t j = lo; j < hi; ++j) out[j] = std::sqrt(sq[j - lo] / m);
                          }
                          break;
                        }
                        case Earth2EnsembleStat::Min:
                        case Earth2EnsembleStat::Max: {
                          const bool is_min = stat == Earth2EnsembleStat::Min;
                          // NaN until a member has a number: a column of NaN members has no minimum or
                          // maximum.
                          std::fill(out.begin() + lo, out.begin() + hi, kNaN);
                          for (std::size_t k = 0; k < members; ++k) {
                            const F* row = values + k * count;
                            for (std::size_t j = lo; j < hi; ++j) {
                              const double v = row[j];
                              if (std::isnan(v)) continue;
                              // The isnan test lets the first number in, since any comparison with
                              // the NaN start value is false. Members 3, NaN, 1 leave 3, then 3,
                              // then 1 for the minimum. Equal values keep the earlier member.
                              if (std::isnan(out[j]) || (is_min ? v < out[j] : v > out[j])) out[j] = v;
                            }
                          }
                          break;
                        }
                        case Earth2EnsembleStat::P10:
                        case Earth2EnsembleStat::P50:
                        case Earth2EnsembleStat::P90: {
                          const double q = stat == Earth2EnsembleStat::P10   ? 0.1
                                           : stat == Earth2EnsembleStat::P50 ? 0.5
                                                                             : 0.9;
                          const std::size_t pos = percentile_position(q, members);
                          // The grain's block of every member first (sequential reads), then the columns from
                          // it.
                          const std::size_t width = hi - lo;
                          // Sized from the actual run: 4096 is a grain size, not an upper limit,
                          // and the partitioner may hand out longer runs. For 50 members and 4096
                          // points, 64-bit keys take about 1.6 MB per task.
                          std::vector<K> block(members * width);
                          for (std::size_t k = 0; k < members; ++k) {
                            const F* row = values + k * count + lo;
                            K* to = block.data() + k * width;
                            for (std::size_t j = 0; j < width; ++j) to[j] = total_order_key(row[j]);
                          }
                          std::vector<K> column(members);
                          for (std::size_t j = lo; j < hi; ++j) {
                            // nth_element shuffles the column, so it is filled afresh from the
                            // block for each point.
                            for (std::size_t k = 0; k < members; ++k) column[k] = block[k * width + (j - lo)];
                            // Keys equal under the total order are equal bit patterns, so selecting the
                            // position gives the value a stable full sort would put there.
                            std::nth_element(column.begin(),
                                             column.begin() + static_cast<std::ptrdiff_t>(pos), column.end());
                            // NaN members are not skipped as they are for Min and Max; they take
                            // places in the order, positive NaNs above +inf. For members 1, 2 and
                            // a positive NaN, P50 takes position 1 and gives 2, while P90 takes
                            // position round(1.8) = 2 and gives NaN.
                            const K key = column[pos];
                            // Undoes total_order_key. The flip leaves the sign bit alone, so a
                            // negative key marks exactly the values that were flipped.
                            const K bits = key >= 0 ? key : key ^ std::numeric_limits<K>::max();
                            out[j] = static_cast<double>(std::bit_cast<F>(bits));
                          }
                          break;
                        }
                      }
                    });
  return out;
}

}  // namespace

// Does no bounds checks: values must hold at least members * count entries, and members must not
// be zero. The result is still in file column order, so the caller reorders it.
std::vector<double> member_statistic(const std::vector<double>& values, std::size_t members,
                                     std::size_t count, Earth2EnsembleStat stat) {
  return member_statistic_of(values.data(), members, count, stat);
}

std::expected<std::vector<double>, IoError> member_values(std::string_view name,
                                                          const std::vector<double>& values,
                                                          std::size_t member, std::size_t count,
                                                          const Earth2Grid& grid) {
  std::size_t start = 0, end = 0;
  // The multiplication runs first and fills start for the addition, and either overflow ends the
  // test before the range is used. For member 2 with 1038240 values each, the range is 2076480 to
  // 3114720. A count below the grid size is refused because reordering needs a whole field.
  if (__builtin_mul_overflow(member, count, &start) || __builtin_add_overflow(start, count, &end) ||
      end > values.size() || count < grid.count()) {
    return std::unexpected(
        archive_read_error(fmt::format("member {} slice for variable {} is out of bounds", member, name)));
  }
  std::vector<double> block(values.begin() + static_cast<std::ptrdiff_t>(start),
                            values.begin() + static_cast<std::ptrdiff_t>(end));
  return reorder_lon(std::move(block), grid);
}

// Checks the sizes before anything is indexed, since member_statistic trusts its arguments. A
// statistic takes precedence; otherwise one member is cut out, member 0 for a deterministic
// selector.
std::expected<std::vector<double>, IoError> read_member_shaped_values(
    std::string_view name, const std::vector<double>& values, std::size_t members, std::size_t count,
    const Earth2Grid& grid, const Earth2EnsembleSelector& selector) {
  if (members == 0)
    return std::unexpected(
        archive_read_error(fmt::format("variable {} has an empty member dimension", name)));
  // Every selected field is put in grid order, which reads a whole grid of values per member.
  if (count != grid.count()) {
    return std::unexpected(archive_read_error(
        fmt::format("variable {} has {} values per member, expected {}", name, count, grid.count())));
  }
  std::size_t expected = 0;
  const bool overflow = __builtin_mul_overflow(members, count, &expected);
  if (overflow || values.size() != expected) {
    // When the product does not fit in size_t, it is worked out in long double just so that the
    // message can still show its magnitude.
    const std::string wanted = overflow ? fmt::format("{:.0f}", static_cast<long double>(members) * count)
                                        : fmt::format("{}", expected);
    return std::unexpected(archive_read_error(fmt::format(
        "variable {} had {} values, expected {} for {} members", name, values.size(), wanted, members)));
  }
  if (const auto stat = selector.statistic_kind()) {
    // All members share one column order, so reducing first means a single reorder of the result
    // in place of one per member.
    return reorder_lon(member_statistic(values, members, count, *stat), grid);
  }
  const std::size_t member = selector.member_index().value_or(0);
  if (member >= members) {
    return std::unexpected(archive_read_error(
        fmt::format("member {} requested for variable {}, but file has {} members", member, name, members)));
  }
  return member_values(name, values, member, count, grid);
}

std::expected<std::vector<double>, IoError> read_2d_selected(const Earth2DataFile& file,
                                                             const Earth2Grid& grid, std::string_view name,
                                                             const Earth2EnsembleSelector& selector) {
  const auto stat = selector.statistic_kind();
  if (stat) {
    const std::string aggregate = fmt::format("{}_{}", name, slug(*stat));
    // For a variable x under P90 this looks for x_p90. Once it is present its outcome is final: a
    // failed read is returned and the members are not reduced instead.
    if (file.has_variable(aggregate)) return read_2d(file, grid, aggregate);
  }

  // Shape probe: members are read by selection, never by reading the whole stack.
  std::optional<std::vector<std::uint64_t>> probed;
  if (const auto* h = file.hdf5()) {
    // A dataset that fails to open leaves the probe empty; the read further down opens it again
    // and reports the reason.
    if (const auto ds = h->dataset(std::string(name))) probed = hdf5_dataset_shape(*ds);
  } else if (const auto v = file.array_file()->variable(name); v && !v->dimensions.empty()) {
    probed.emplace();
    for (const auto& d : v->dimensions) probed->push_back(d.size);
  }
  // Statistics are left out because they need every member. A deterministic selector does come
  // through here and reads member 0.
  if (probed && is_member_stack(*probed, grid) && !stat) {
    const std::uint64_t members = (*probed)[0];
    const std::uint16_t member = selector.member_index().value_or(0);
    // For array files this is the only explicit range check, as read_member_2d_slice makes none on
    // its fallback path.
    if (member >= members) {
      return std::unexpected(archive_read_error(fmt::format(
          "member {} requested for variable {}, but file has {} members", member, name, members)));
    }
    return read_member_2d_slice(file, grid, name, member);
  }
  // A whole [M, ny, nx] stack must be one that can be held: refuse overflowing sizes before reading.
  if (probed && probed->size() == 3) {
    // The limit is 2^32 values, which is 32 GiB as doubles. On a 721 by 1440 grid 4136 members
    // pass and 4137 are refused.
    std::size_t total = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>((*probed)[0]), grid.count(), &total) ||
        total > (std::size_t{1} << 32)) {
      return std::unexpected(
          archive_read_error(fmt::format("variable {} had unsupported shape {}; expected [{}, {}] or "
                                         "[member, {}, {}]",
                                         name, shape_text(*probed), grid.ny, grid.nx, grid.ny, grid.nx)));
    }
  }

  std::vector<std::uint64_t> shape;
  std::vector<double> values;
  if (const auto* h = file.hdf5()) {
    const auto ds = h->dataset(std::string(name));
    if (!ds)
      return std::unexpected(
          archive_read_error(fmt::format("failed to open {}: {}", name, ds.error().message())));
    shape = hdf5_dataset_shape(*ds);
    // A 32-bit member stack is reduced as stored: no widened copy of every member.
    const auto* f32 = ds->datatype().get_if<hierkit::dt::FloatingPoint>();
    // An empty stack is kept out of this branch and goes on to read_member_shaped_values, which
    // has its own error for it.
    if (stat && f32 && f32->size == 4 && is_member_stack(shape, grid) && shape[0] > 0) {
      auto stack = hierkit::read_array<float>(*ds);
      if (!stack) return std::unexpected(hdf5_read_error(stack.error()));
      const auto members = static_cast<std::size_t>(shape[0]);
      // The reduction indexes the raw pointer up to members * grid.count(), so a short read has to
      // be caught before it.
      if (stack->data.size() != members * grid.count()) {
        return std::unexpected(
            archive_read_error(fmt::format("variable {} had {} values, expected {} for {} members", name,
                                           stack->data.size(), members * grid.count(), members)));
      }
      return reorder_lon(member_statistic_of(stack->data.data(), members, grid.count(), *stat), grid);
    }
    auto read = read_hdf5_values_f64(*ds);
    if (!read) return std::unexpected(std::move(read.error()));
    values = std::move(*read);
  } else {
    auto read = file.array_file()->read_array_f64(name);
    if (!read)
      return std::unexpected(
          archive_read_error(fmt::format("failed to read {}: {}", name, read.error().message())));
    shape = std::move(read->shape);
    values = std::move(read->data);
  }

  if (is_plane(shape, grid)) {
    // A single plane has nothing to reduce, and its aggregate was already looked for above. A
    // member selector is not refused here: it gets the plane itself, whatever its number.
    if (stat) {
      return std::unexpected(archive_read_error(fmt::format(
          "{} selector requested for deterministic variable {}; no aggregate variable {}_{} was present",
          label(*stat), name, name, slug(*stat))));
    }
    if (values.size() != grid.count()) {
      return std::unexpected(archive_read_error(
          fmt::format("variable {} had {} values, expected {}", name, values.size(), grid.count())));
    }
    return reorder_lon(std::move(values), grid);
  }
  // Mostly statistics over stacks not stored as 32-bit HDF5 floats arrive here; members of a
  // probed stack have returned earlier.
  if (is_member_stack(shape, grid)) {
    return read_member_shaped_values(name, values, static_cast<std::size_t>(shape[0]), grid.count(), grid,
                                     selector);
  }
  return std::unexpected(
      archive_read_error(fmt::format("variable {} had unsupported shape {}; expected [{}, {}] or "
                                     "[member, {}, {}]",
                                     name, shape_text(shape), grid.ny, grid.nx, grid.ny, grid.nx)));
}

}  // namespace corvane_io::earth2_archive

#pragma once
// Input records of the gridded kernels and the length checks they share.
//
// Layouts: 2-D fields row-major, nx*ny values, point (i, j) at j*nx + i; volumes level-major, level k
// of point (i, j) at (k*ny + j)*nx + i, bottom level first. Units: Pa, degrees Celsius for volume
// temperatures, K for t2, kg/kg mixing ratios, m above ground, m/s. NaN marks missing values.

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>

#include "calc/error.hpp"

namespace corvane_calc {

struct VolumeInputs {
  std::span<const double> pressure_pa;
  std::span<const double> temperature_c;
  std::span<const double> qvapor_kgkg;
  std::span<const double> height_agl_m;
  std::span<const double> u_ms;
  std::span<const double> v_ms;
  std::size_t nz = 0;
};

struct SurfaceInputs {
  std::span<const double> psfc_pa;
  std::span<const double> t2_k;
  std::span<const double> q2_kgkg;
  std::span<const double> u10_ms;
  std::span<const double> v10_ms;
};

namespace detail {

inline std::expected<void, CalcError> check_len(std::string_view field, std::size_t actual,
                                                std::size_t expected) {
  if (actual != expected) return std::unexpected(CalcError(LengthMismatch{field, expected, actual}));
  return {};
}

struct FieldLength {
  std::string_view field;
  std::size_t actual;
};

// The first field of the list with a length other than `expected` is the one reported.
inline std::expected<void, CalcError> check_lens(std::size_t expected,
                                                 std::initializer_list<FieldLength> fields) {
  for (const FieldLength& f : fields) {
    if (auto r = check_len(f.field, f.actual, expected); !r) return r;
  }
  return {};
}

// Rows 1-6 of the fixed order. `shared_pressure_ok` lets pressure hold nz values instead.
std::expected<void, CalcError> check_volume(std::size_t nx, std::size_t ny, const VolumeInputs& vol,
                                            bool shared_pressure_ok);
// Rows 7-11.
std::expected<void, CalcError> check_surface(std::size_t nx, std::size_t ny, const SurfaceInputs& sfc);

}  // namespace detail

}  // namespace corvane_calc

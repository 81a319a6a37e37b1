/*
 * Compares the lengths of volume and surface inputs with the grid size, before a caller indexes
 * them. The first mismatch ends a check, so the order of the lines decides which field is reported
 * when several are wrong. Values are not looked at.
 */
#include "calc/inputs.hpp"

namespace corvane_calc::detail {

std::expected<void, CalcError> check_volume(std::size_t nx, std::size_t ny, const VolumeInputs& vol,
                                            bool shared_pressure_ok) {
  const std::size_t cells = nx * ny * vol.nz;
  const std::size_t np = vol.pressure_pa.size();
  // With shared_pressure_ok one profile of nz values passes too: on a 4 x 3 x 10 grid both 120 and
  // 10 are accepted. A mismatch still reports 120 as the expected length.
  if (!(np == cells || (shared_pressure_ok && np == vol.nz))) {
    return std::unexpected(CalcError(LengthMismatch{"pressure_pa", cells, np}));
  }
  if (auto r = check_len("temperature_c", vol.temperature_c.size(), cells); !r) return r;
  if (auto r = check_len("qvapor_kgkg", vol.qvapor_kgkg.size(), cells); !r) return r;
  if (auto r = check_len("height_agl_m", vol.height_agl_m.size(), cells); !r) return r;
  if (auto r = check_len("u_ms", vol.u_ms.size(), cells); !r) return r;
  return check_len("v_ms", vol.v_ms.size(), cells);
}

std::expected<void, CalcError> check_surface(std::size_t nx, std::size_t ny, const SurfaceInputs& sfc) {
  const std::size_t cols = nx * ny;
  if (auto r = check_len("psfc_pa", sfc.psfc_pa.size(), cols); !r) return r;
  if (auto r = check_len("t2_k", sfc.t2_k.size(), cols); !r) return r;
  if (auto r = check_len("q2_kgkg", sfc.q2_kgkg.size(), cols); !r) return r;
  if (auto r = check_len("u10_ms", sfc.u10_ms.size(), cols); !r) return r;
  return check_len("v10_ms", sfc.v10_ms.size(), cols);
}

}  // namespace corvane_calc::detail

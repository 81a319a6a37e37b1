#pragma once
// Wind calculations of the sounding library over one profile: bulk shear, mean winds over a pressure
// layer, storm-relative helicity over a height layer, the critical angle, the Corfidi MCS vectors and
// the Bunkers storm motions. Units: hPa, m above ground for layer heights, kt, m2/s2, degrees.

#include <cstdint>
#include <expected>
#include <string>

#include "core/error_variant.hpp"
#include "soundkit/profile.hpp"

namespace soundkit::winds {

namespace param_error {
// A needed quantity is absent: "wind", "pressure", "pressure at 500 m", "pressure at 1.5 km",
// "pressure at 6 km".
struct MissingData {
  std::string what;
};
struct InsufficientData {
  std::size_t needed;
  std::size_t found;
};
// "{name} is missing or invalid", or a fixed text about an unusable derived vector.
struct InvalidInput {
  std::string text;
};
}  // namespace param_error

class ParamError
    : public corvane_core::ErrorVariant<ParamError, param_error::MissingData, param_error::InsufficientData,
                                        param_error::InvalidInput> {
 public:
  using ErrorVariant::ErrorVariant;
  using MissingData = param_error::MissingData;
  using InsufficientData = param_error::InsufficientData;
  using InvalidInput = param_error::InvalidInput;
  enum class Kind : std::uint8_t { MissingData, InsufficientData, InvalidInput };
  Kind kind() const { return kind_as<Kind>(); }
  std::string message() const;
  std::string debug() const;
};

struct Vector {
  double u;
  double v;
};
struct Helicity {
  double total;
  double positive;
  double negative;
};
struct CorfidiMotion {
  Vector upshear;
  Vector downshear;
};
struct BunkersMotion {
  Vector right;
  Vector left;
};

using profile::Profile;

std::expected<Vector, ParamError> wind_shear(const Profile& prof, double pbot, double ptop);
std::expected<Vector, ParamError> mean_wind(const Profile& prof, double pbot, double ptop, double dp,
                                            double stu, double stv);
std::expected<Vector, ParamError> mean_wind_npw(const Profile& prof, double pbot, double ptop, double dp,
                                                double stu, double stv);
std::expected<Helicity, ParamError> helicity(const Profile& prof, bool exact, double lower, double upper,
                                             double stu, double stv, double dp);
std::expected<double, ParamError> critical_angle(const Profile& prof, double stu, double stv);
std::expected<CorfidiMotion, ParamError> corfidi_mcs_motion(const Profile& prof);
std::expected<BunkersMotion, ParamError> non_parcel_bunkers_motion(const Profile& prof);

}  // namespace soundkit::winds

// WGS-84 to BD-09: an offset into GCJ-02 given by two polynomial-and-sine
// series on the Krasovsky 1940 ellipsoid, then a small rotation with a fixed
// offset. Every expression keeps the order of its operations as written here:
// regrouping changes the last bits of the published coordinates.
#include <cmath>
#include <numbers>

#include "geo/geo.h"

namespace quillmer {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kSemiMajorAxis = 6378245.0;
constexpr double kEccentricitySquared = 0.006693421622965943;
// The angular frequency of BD-09's small wobble of radius and angle, in
// radians per degree: pi * 3000 / 180, written as the published formula does.
constexpr double kBd09WobbleFrequency = (3.14159265358979323846 * 3000.0) / 180.0;

}  // namespace

double _tlat(double x, double y) {
  double ret =
      -100.0 + 2.0 * x + 3.0 * y + 0.2 * y * y + 0.1 * x * y + 0.2 * std::sqrt(std::fabs(x));
  ret += (20.0 * std::sin(6.0 * x * kPi) + 20.0 * std::sin(2.0 * x * kPi)) * 2.0 / 3.0;
  ret += (20.0 * std::sin(y * kPi) + 40.0 * std::sin(y / 3.0 * kPi)) * 2.0 / 3.0;
  ret += (160.0 * std::sin(y / 12.0 * kPi) + 320.0 * std::sin(y * kPi / 30.0)) * 2.0 / 3.0;
  return ret;
}

double _tlng(double x, double y) {
  double ret = 300.0 + x + 2.0 * y + 0.1 * x * x + 0.1 * x * y + 0.1 * std::sqrt(std::fabs(x));
  ret += (20.0 * std::sin(6.0 * x * kPi) + 20.0 * std::sin(2.0 * x * kPi)) * 2.0 / 3.0;
  ret += (20.0 * std::sin(x * kPi) + 40.0 * std::sin(x / 3.0 * kPi)) * 2.0 / 3.0;
  ret += (150.0 * std::sin(x / 12.0 * kPi) + 300.0 * std::sin(x / 30.0 * kPi)) * 2.0 / 3.0;
  return ret;
}

std::pair<double, double> wgs84_to_gcj02(double lat, double lng) {
  const double ee = kEccentricitySquared;
  const double a = kSemiMajorAxis;
  const double x = lng - 105.0;
  const double y = lat - 35.0;
  double dlat = _tlat(x, y);
  double dlng = _tlng(x, y);
  const double rad = lat / 180.0 * kPi;
  const double m = 1 - ee * std::sin(rad) * std::sin(rad);
  const double sm = std::sqrt(m);
  dlat = (dlat * 180.0) / (a * (1 - ee) / (m * sm) * kPi);
  dlng = (dlng * 180.0) / (a / sm * std::cos(rad) * kPi);
  return {lat + dlat, lng + dlng};
}

std::pair<double, double> wgs84_to_bd09(double lat, double lng) {
  const auto [glat, glng] = wgs84_to_gcj02(lat, lng);
  const double z =
      std::sqrt(glng * glng + glat * glat) + 2e-05 * std::sin(glat * kBd09WobbleFrequency);
  const double theta = std::atan2(glat, glng) + 3e-06 * std::cos(glng * kBd09WobbleFrequency);
  return {z * std::sin(theta) + 0.006, z * std::cos(theta) + 0.0065};
}

}  // namespace quillmer

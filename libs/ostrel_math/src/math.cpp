#include "ostrel_math/math.hpp"

#include <cmath>

#include "ostrel_log/format.hpp"

namespace ostrel_math {

float length(Vec2 v) {
  return std::sqrt(length_squared(v));
}
float length(Vec3 v) {
  return std::sqrt(length_squared(v));
}
float length(Vec4 v) {
  return std::sqrt(length_squared(v));
}

Vec2 normalize(Vec2 v) {
  return v;
}
Vec3 normalize(Vec3 v) {
  return v;
}
Vec4 normalize(Vec4 v) {
  return v;
}

Quat Quat::from_axis_angle(Vec3, float) {
  return {};
}
float Quat::length() const {
  return std::sqrt(length_squared());
}
Quat Quat::normalize() const {
  return *this;
}
Quat Quat::slerp(Quat, float) const {
  return *this;
}

float Mat4::determinant() const {
  return 0.0f;
}
Mat4 Mat4::inverse() const {
  return {};
}
Mat4 Mat4::look_at_rh(Vec3, Vec3, Vec3) {
  return {};
}
Mat4 Mat4::perspective_rh(float, float, float, float) {
  return {};
}
Mat4 Mat4::perspective_infinite_reverse_rh(float, float, float) {
  return {};
}
Mat4 Mat4::orthographic_rh(float, float, float, float, float, float) {
  return {};
}

void Vec2::fmt(std::string&) const {}
void Vec3::fmt(std::string&) const {}
void Vec4::fmt(std::string&) const {}
void Color::fmt(std::string&) const {}
void Quat::fmt(std::string&) const {}
void Mat4::fmt(std::string&) const {}

}  // namespace ostrel_math

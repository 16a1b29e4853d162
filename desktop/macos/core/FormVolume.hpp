// The volume a form works on (history policy, time travel, copies): the one
// the user chose, held by its id. A form never moves to another volume on
// its own: when the held one leaves the list, the form says so and acts on
// nothing until the user picks again. Only a form that holds nothing yet
// takes a volume of its own accord (its first pick).
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

#include "desktop/macos/core/Lenient.hpp"

namespace vornvale {

class FormVolume {
 public:
  // Holds `volume` (its id, and its name for the notice when it leaves).
  void hold(const Json& volume);
  bool held() const { return id_.has_value(); }
  const std::optional<std::int64_t>& id() const { return id_; }
  const QString& name() const { return name_; }

  // The held volume's record in `volumes`, nothing when none is held or it is
  // no longer listed. A rename keeps it (the id is the volume).
  std::optional<Json> in(const JsonList& volumes) const;
  // Held but no longer listed.
  bool gone(const JsonList& volumes) const { return held() && !in(volumes); }
  // "<name> no longer exists" while gone, else empty.
  QString goneNotice(const JsonList& volumes) const;

  // Keeps the held name as listed now (after a rename); changes nothing when
  // gone or none is held.
  void follow(const JsonList& volumes);

  // The record of `id` in `volumes`, if listed.
  static std::optional<Json> listed(const JsonList& volumes, std::int64_t id);

 private:
  std::optional<std::int64_t> id_;
  QString name_;
};

}  // namespace vornvale

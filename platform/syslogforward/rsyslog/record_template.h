// What a destination's records look like on the wire, in rsyslog's template language: the
// template's name, the template of a destination with a wire option set (its time stamp's
// zone, its host name, its facility) and the statement that sets its facility.
#pragma once

#include <string>

#include "destination.h"

namespace vexosyslog {

// rsyslog's own RFC 5424 form or the device's BSD form, as they have always been sent; with a
// wire option set, the destination's own template.
std::string templateName(const Destination& d);
// The template of a destination with an option of its records' form set; `numbering`: the
// destination whose count its numbered records carry (its own, or its primary's).
std::string wireTemplate(const Destination& d, int numbering);

// The engine's own bound of a record's length in bytes (rsyslog's maxMessageSize, 8096 unless
// set): the input takes at most this much of a record, the forwarding action sends at most
// this much of one, cut there as bytes, uncounted.
inline constexpr long long kEngineRecordBytes = 8096;
// RFC 5424's largest sequenceId, after which the count starts at 1 again.
inline constexpr long long kMaxSequenceId = 2147483647;
// The length `d`'s records are cut to by its own rule, counted (0: none, the engine's bound as
// always): its own largest record, or the engine's former bound when another destination's
// larger one raised the engine's (`engineRaised`).
long long recordBound(const Destination& d, bool engineRaised);
// The template `d`'s forwarding actions send with: its records' own, or its cut record's.
std::string sentTemplateName(const Destination& d, bool engineRaised);
// The template of `d`'s cut record (the variable the cut statements set).
std::string cutTemplate(const Destination& d);
// The statements that give a record the next number of destination `numbering`'s count and
// the instance's identity, for the records that `condition` passes (empty: every one).
std::string numberStatements(int numbering, const std::string& condition);
// The statements that cut `d`'s record past its bound, at a character's boundary, counted in
// the statistics (kTruncatedStats, by destination); empty when it has no bound of its own.
std::string cutStatements(const Destination& d, bool engineRaised);
// The statement that sets the destination's records' priority variable; empty when it keeps
// their facility.
std::string priorityStatement(const Destination& d);

}  // namespace vexosyslog

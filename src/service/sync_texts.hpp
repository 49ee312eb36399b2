#pragma once
// What a push may carry: text only. A text field of a pushed row holding a C0 control
// character (a NUL, an escape; a tab or line break outside a description) can never be
// stored online (PostgreSQL refuses a NUL in text outright), so such a row is refused by
// name before anything of the push is merged, and a venue leaves it out of its pushes
// instead of blocking every later one. Plain functions, no state.

#include <optional>
#include <string>
#include <string_view>

#include "service/sync_wire.hpp"

namespace evenko::service {

// The first field of the row holding a control character, by its JSON name; nullopt when
// every text is text.
std::optional<std::string_view> controlCharField(const storage::Participant& p);
std::optional<std::string_view> controlCharField(const storage::Barcode& b);
std::optional<std::string_view> controlCharField(const WinnerPushItem& w);
std::optional<std::string_view> controlCharField(const storage::CarEvent& e);
std::optional<std::string_view> controlCharField(const CarQRWire& q);
std::optional<std::string_view> controlCharField(const CarVoteWire& v);
std::optional<std::string_view> controlCharField(const CarWinnerWire& w);

// How a refused row is named: its kind and key, with control characters shown as \xNN
// ("participant (event=3 email=\"a\x00b@x\")").
std::string rowName(const storage::Participant& p);
std::string rowName(const storage::Barcode& b);
std::string rowName(const WinnerPushItem& w, bool excluded);
std::string rowName(const storage::CarEvent& e);
std::string rowName(const CarQRWire& q);
std::string rowName(const CarVoteWire& v);
std::string rowName(const CarWinnerWire& w);

// Every row of a received push, registrations and tickets read a part at a time: the
// first row with a control character is ErrValidation "validation error: <row>: <field>
// contains a control character".
Status checkPushTexts(const PushBody& body);

}  // namespace evenko::service

#pragma once
// Ticket codes as people and scanners type them. A keyboard-wedge scanner types key
// positions, so on a laptop with a Russian layout "O0010847575721" arrives as
// "Щ0010847575721", with Caps Lock as "o001…"; at the desk a code is read out in groups.
// The normaliser takes all of those back to the one stored form: surrounding space and
// separators (spaces, hyphens) dropped, letters upper-cased, a letter typed on the Russian
// ЙЦУКЕН layout taken as the Latin key in the same place, full-width digits and letters
// as ASCII. Anything else is kept as it is, so only an exact stored code ever matches.

#include <string>
#include <string_view>

namespace evenko {

std::string normalizeTicketCode(std::string_view typed);

// The Latin key (lower case) in the place of a Cyrillic letter on the ЙЦУКЕН layout;
// 0 for any other character.
char latinKeyOf(char32_t cyrillic);

// A code in groups for reading aloud and typing: "O 001 0240 692008" (the letter, the
// event, then the random digits in two groups); other forms in groups of four.
std::string groupTicketCode(std::string_view code);

}  // namespace evenko

#pragma once

// The stand-in's decks are JSON files: the deck's name and its slides with
// title, body, notes, skipped flag, tables and text items. Saving a copy of
// a deck writes the file's own bytes, so a copy equals the deck it came from.
//
//   {"name": "Talk.key", "slides": [{"title": "Intro", "body": "...",
//     "notes": "...", "skipped": false, "textItems": ["..."],
//     "tables": [{"name": "T", "rows": [["a", null]]}]}]}

#include <optional>
#include <string>

#include "tests/support/FakePresentationPrograms.h"

namespace standin {

// None when the file cannot be read or is not such a deck.
std::optional<brv::scripting::FakeDeck> loadDeckFixture(const std::string& path);

}  // namespace standin

#pragma once

// Escaping for XML that is put together as a string (fixed envelopes with a
// few values in them) rather than with XMLWriter.

#include <string>
#include <string_view>

namespace brv::xml {

// Which quotes become entities besides &, < and >.
enum class EscapedQuotes {
    Both,        // " and ': the text fits element content and an attribute in either quote
    DoubleOnly,  // " only: element content and double-quoted attributes
};

// The text with &, <, > and the chosen quotes replaced by their predefined
// entities (&amp; &lt; &gt; &quot; &apos;); every other byte stays as it is.
std::string escapeXMLText(std::string_view text, EscapedQuotes quotes = EscapedQuotes::Both);

}  // namespace brv::xml

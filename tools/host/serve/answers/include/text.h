// SPDX-License-Identifier: Apache-2.0
#pragma once

// Outside text (engine messages, clients' codes) made safe for the answers
// of raxas-host serve: valid UTF-8, escaped for XML, cut to a length.
//
//   xml += "<pwg:StateReason>" + XmlText(engineMessage) + "</pwg:StateReason>";
//   held.messages.push_back(CutUtf8(ValidUtf8(engineMessage), kHeldMessageBytes));
//
// Thread affinity: none; pure functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace zelvo::lumet::raxas::host::serve {

// `text` with every byte sequence that is not valid UTF-8 (overlong forms,
// surrogates, code points above U+10FFFF, cut sequences) replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

// `text` as XML 1.0 character data and attribute text: valid UTF-8, the
// characters XML does not allow (controls other than tab, line feed and
// carriage return; U+FFFE, U+FFFF) replaced by U+FFFD, and & < > " '
// written as entities.
std::string XmlText(std::string_view text);

// At most `bytes` bytes of valid UTF-8 `text`, cut at a character boundary,
// with "…" appended when something was cut.
std::string CutUtf8(std::string_view text, std::size_t bytes);

}  // namespace zelvo::lumet::raxas::host::serve

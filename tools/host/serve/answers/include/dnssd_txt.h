// SPDX-License-Identifier: Apache-2.0
#pragma once

// The DNS-SD face of the eSCL scanner: the TXT records of its _uscan._tcp
// service, read from the capabilities document that /eSCL/ScannerCapabilities
// serves, so that what the announcement says and what the scanner answers
// come from one source.
//
//   UscanRecord record = UscanRecordFrom(CapabilitiesXml(info));
//   // record.txt: {"txtvers=1", "vers=2.63", "rs=eSCL", "ty=...", ...}
//
// Thread affinity: none; pure functions.

#include <string>
#include <string_view>
#include <vector>

namespace zelvo::lumet::raxas::host::serve {

struct UscanRecord {
  std::string name;              // the device's name (pwg:MakeAndModel), cut to 63 bytes
  std::vector<std::string> txt;  // "key=value", in the order devices send them
};

// The record of the scanner whose capabilities are `capabilitiesXml`:
// txtvers=1, vers (pwg:Version), rs=eSCL, ty (pwg:MakeAndModel), UUID
// (scan:UUID), pdl (every pwg:DocumentFormat), cs (the colour modes as
// color, grayscale, binary), is (platen, adf: the input sources present),
// duplex (T with an AdfDuplexInputCaps, F otherwise), adminurl
// (scan:AdminURI), representation (the page's icon) and note. Each record is
// cut to the 255 bytes that DNS allows one string. Throws
// std::invalid_argument when the document is no scan:ScannerCapabilities.
UscanRecord UscanRecordFrom(std::string_view capabilitiesXml);

// Whether `name` may be a DNS-SD instance name: 1 to 63 bytes of UTF-8
// without control characters.
bool IsServiceName(std::string_view name);

}  // namespace zelvo::lumet::raxas::host::serve

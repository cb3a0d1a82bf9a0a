// SPDX-License-Identifier: Apache-2.0
// Writes the status page's tables.js: the module's jam table and location
// codes, the error codes and types, and the words the pages use for
// conditions, codes and error types, as a JavaScript module. The build runs
// it and embeds what it writes with the page's other files, so the page
// says what the module's own headers say, and a change there needs no
// change in the page.
//
//   raxas-page-tables OUTPUT.js

#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "engineclient.h"
#include "scanner_error.h"
#include "status_page.h"
#include "zelvo/iface/pelori/records.h"
#include "zelvo/iface/raxai/error.h"

namespace {

namespace module = zelvo::lumet::raxas::scannererror;
namespace serve = zelvo::lumet::raxas::host::serve;
using zelvo::iface::raxai::ErrorType;

// A JavaScript literal of the value: JSON is one.
std::string js(const nlohmann::json& value) { return value.dump(); }

std::string tables() {
  std::string out =
      "// SPDX-License-Identifier: Apache-2.0\n"
      "// Generated at build time by raxas-page-tables from the module's headers\n"
      "// (scanner_error.h, engineclient.h) and the status page's words\n"
      "// (status_page.h); do not edit.\n\n";

  out += "// The jam table: each jam bit with its location code, in bit order.\n";
  out += "export const kJamTable = Object.freeze([\n";
  for (const module::JamCode& row : module::jamTable) {
    out += "  Object.freeze({ location: " + js(std::string(row.location)) +
           ", bit: " + std::to_string(row.bit) + ", code: " + std::to_string(row.code) + " }),\n";
  }
  out += "]);\n";
  out += "// The bits of a jam record's field.\n";
  out += "export const kJamFieldBits = " + std::to_string(8 * sizeof(YS_FEEDJAM::jam)) + ";\n";
  out += "export const kCoverCode = " + std::to_string(module::kCoverCode) + ";\n";
  out += "// The bit of a cover record that is set while the cover is open.\n";
  out += "export const kCoverOpenMask = " + std::to_string(module::kCoverOpenMask) + ";\n";
  out += "// The feeder alert's code, also jam bit 0's.\n";
  out += "export const kAlertCode = " + std::to_string(module::kFeederAlertCode) + ";\n";
  out += "// A jam whose set bits are none of the table's.\n";
  out += "export const kUnknownJamCode = " + std::to_string(module::kUnknownJamCode) + ";\n";
  out += "export const kScannerMri = " + js(std::string(module::kScannerMri)) + ";\n";
  out += "export const kEngineErrorCode = " + js(std::string(module::kEngineErrorCode)) + ";\n";
  out += "export const kFeederErrorCode = " + js(std::string(module::kFeederErrorCode)) + ";\n";
  out += "export const kEngineErrorType = " +
         std::to_string(static_cast<int>(ErrorType::EngineScanner)) + ";\n";
  out += "export const kFeederErrorType = " +
         std::to_string(static_cast<int>(ErrorType::FeederLocation)) + ";\n\n";

  out += "// Each condition's title, by its name in the state document.\n";
  out += "export const kConditionTitles = new Map([\n";
  for (const serve::Condition condition : serve::kConditions) {
    out += "  [" + js(std::string(serve::ConditionName(condition))) + ", " +
           js(std::string(serve::ConditionTitle(condition))) + "],\n";
  }
  out += "]);\n\n";

  out += "// What each location code of the module's tables names.\n";
  out += "export const kCodeWords = new Map([\n";
  std::set<int> codes = {module::kCoverCode, module::kUnknownJamCode};
  for (const module::JamCode& row : module::jamTable) codes.insert(row.code);
  for (const int code : codes) {
    out += "  [" + std::to_string(code) + ", " + js(serve::CodeWords(code)) + "],\n";
  }
  out += "]);\n";
  out += "// 300801 where it stands for the feeder alert.\n";
  out += "export const kAlertWords = " +
         js(serve::CodeWords(module::kFeederAlertCode, serve::CodeAs::Alert)) + ";\n";
  out += "// A code none of the tables names.\n";
  out += "export const kUnnamedCodeWords = " + js(std::string(serve::kUnnamedCodeWords)) + ";\n\n";

  out += "// What kind of error each error type the module knows is.\n";
  out += "export const kErrorTypeWords = new Map([\n";
  for (const ErrorType type : {ErrorType::Device, ErrorType::EngineScanner,
                               ErrorType::FeederLocation}) {
    const int number = static_cast<int>(type);
    out += "  [" + std::to_string(number) + ", " + js(serve::ErrorTypeWords(number)) + "],\n";
  }
  out += "]);\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: raxas-page-tables OUTPUT.js\n";
    return 64;
  }
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << tables();
  file.close();
  if (!file) {
    std::cerr << "raxas-page-tables: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}

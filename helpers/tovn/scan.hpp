#pragma once
// What tovn adds to the shared scanner (sql/scan.hpp): its own fault, and the
// token kinds it treats specially.

#include "sql/scan.hpp"

namespace kelm::tovn {

// The formatted text would not scan to the same tokens: a fault of tovn's,
// never written to the file.
class UnsafeRewrite : public ScanError {
public:
    using ScanError::ScanError;
};

bool is_comment(int kind);
bool is_identifier(int kind);  // IDENT, quoted or not
bool is_single_colon(int kind);
bool is_backslash(int kind);

}  // namespace kelm::tovn

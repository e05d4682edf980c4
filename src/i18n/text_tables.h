// The rows behind the three built-in text tables (internal to the catalog).
#pragma once

#include "i18n/text_catalog.h"

namespace sg {

struct BuiltinTextRow {
    const wchar_t* key;
    const wchar_t* en;
    const wchar_t* zh_cn;
    const wchar_t* tw;
};

inline constexpr std::size_t kBuiltinTextRowCount = kBuiltinTextCount;
extern const BuiltinTextRow kBuiltinTextRows[kBuiltinTextRowCount];

}  // namespace sg

// Small PDF documents built in the tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sg::testing {

// A PDF of the given objects, numbered from 1 (the first is the catalog), its cross-reference
// table padded with free entries to `xref_size`.
std::string pdf_of_objects(const std::vector<std::string>& objects, std::size_t xref_size = 0);

// A stream object's body: `dict` (without brackets) with the length, then the data.
std::string stream_object(const std::string& dict, const std::string& data);

// One Letter page per content stream, in order.
std::string pdf_of_pages(const std::vector<std::string>& contents);

}  // namespace sg::testing

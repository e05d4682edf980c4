/*
 * Builds small PDF files as strings, with byte offsets computed while the text grows. pdf_of_pages
 * lays out catalog, page tree and pages, wraps each content with stream_object and leaves the file
 * structure to pdf_of_objects.
 */
#include "support/pdf_fixtures.h"

#include <algorithm>
#include <cstdio>

namespace sg::testing {

std::string pdf_of_objects(const std::vector<std::string>& objects, std::size_t xref_size) {
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object's header is added, as the table must point at its number; the
        // first is 9, the length of the header line.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    // Entry 0 adds one to the count. Three objects need 4 entries; an xref_size of 10 adds 6 free
    // ones, and one below 4 changes nothing.
    const std::size_t size = std::max(objects.size() + 1, xref_size);
    pdf += "xref\n0 " + std::to_string(size) + "\n0000000000 65535 f \n";
    for (std::size_t off : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        pdf += line;
    }
    for (std::size_t i = objects.size() + 1; i < size; ++i) pdf += "0000000000 65535 f \n";
    pdf += "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
           "\n%%EOF\n";
    return pdf;
}

std::string stream_object(const std::string& dict, const std::string& data) {
    return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

std::string pdf_of_pages(const std::vector<std::string>& contents) {
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        // Each page takes two numbers, itself and its content: pages are 3, 5, 7 and contents 4,
        // 6, 8. Object 2 stays empty until all kids are known.
        const std::size_t page = 3 + 2 * i;
        kids += std::to_string(page) + " 0 R ";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(page + 1) +
                          " 0 R >>");
        objects.push_back(stream_object("", contents[i]));
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(contents.size()) + " >>";
    return pdf_of_objects(objects);
}

}  // namespace sg::testing

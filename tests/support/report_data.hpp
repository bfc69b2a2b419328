/*
 * Cuts the JSON out of the page's script element and parses it; the opening tag must match to the
 * letter, attribute order included.
 */
#pragma once
// The data report.html carries, as the page reads it.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace shotlink::test {

inline nlohmann::json reportData(const std::filesystem::path &page)
{
    std::ifstream in(page, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string html = text.str();
    const std::string open = "<script type=\"application/json\" id=\"report-data\">";
    const auto from = html.find(open);
    const auto to = html.find("</script>", from);
    // Also reached when the page cannot be opened: the text is then empty and both searches give
    // npos.
    if (from == std::string::npos || to == std::string::npos) {
        throw std::runtime_error("no report data in " + page.string());
    }
    return nlohmann::json::parse(html.substr(from + open.size(), to - from - open.size()));
}

}  // namespace shotlink::test

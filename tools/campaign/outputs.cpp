#include "tools/campaign/outputs.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

// The page (tools/campaign/page, put together by build-page.cmake), linked in as it is.
extern "C" const char shotlink_campaign_page[];
extern "C" const char shotlink_campaign_page_end[];

namespace campaign {

namespace fs = std::filesystem;

void writeFile(const fs::path &dir, const std::string &name, const std::string &bytes)
{
    const fs::path part = dir / (name + ".part");
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            throw std::runtime_error("cannot write " + part.string() + ": " + std::strerror(errno));
        }
    }
    std::error_code ec;
    fs::rename(part, dir / name, ec);
    if (ec) {
        throw std::runtime_error("cannot write " + (dir / name).string() + ": " + ec.message());
    }
}

std::string campaignPage(const nlohmann::ordered_json &summary)
{
    const std::string_view page(shotlink_campaign_page, static_cast<std::size_t>(shotlink_campaign_page_end -
                                                                                 shotlink_campaign_page));
    constexpr std::string_view marker = "@CAMPAIGN-DATA@";
    const auto at = page.find(marker);
    if (at == std::string_view::npos) {
        throw std::runtime_error("the campaign page has no place for the data");
    }
    // Inside the script element that holds the data no '<' may stand: the text of a day (a
    // file name, a description, a reason) cannot end the element or open another.
    std::string data;
    for (char ch : summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) {
        data += ch == '<' ? std::string("\\u003c") : std::string(1, ch);
    }
    std::string out(page.substr(0, at));
    out += data;
    out += page.substr(at + marker.size());
    return out;
}

void writeResults(const fs::path &dir, const Campaign &c, const Tally &tally)
{
    const auto summary = tally.summary();
    writeFile(dir, "summary.json", summary.dump(2) + "\n");
    writeFile(dir, "campaign.html", campaignPage(summary));
    writeFile(dir, "campaign.json", identity(c).dump(2) + "\n");
}

}  // namespace campaign

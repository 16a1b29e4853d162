#include "tests/fakes/control_plane/export_routes.hpp"

#include <cmath>
#include <string>

namespace vorn::fakes {

void addExportRoutes(FakeControlPlane& fake) {
  using Call = FakeControlPlane::Call;
  fake.route("GET", "/v1/volumes/{volume_id}/export/media", [](Call& c) {
    auto id = c.idParam("volume_id");
    const json* v = nullptr;
    if (auto it = c.state.volumes.find(id); it != c.state.volumes.end() && c.owns(it->second)) v = &it->second;
    if (auto it = c.state.deleted.find(id); !v && it != c.state.deleted.end() && c.owns(it->second)) v = &it->second;
    if (!v) return FakeControlPlane::Reply::error(404, "volume not found");
    double size = v->value("size_bytes", 0.0);
    double charged = std::max(0.0, size - static_cast<double>(kFreeExportBytes));
    double chargedGB = std::ceil(charged / 1e9);
    std::string region = c.query("region");
    double shipping = region == "EU" ? 25 : region == "other" ? 60 : 15;
    double discs = std::ceil(size / 100e9);
    json options = json::array();
    options.push_back({{"medium", "bd100"}, {"name", "Blu-ray disc, 100 GB"}, {"units", discs}, {"unit_price", 12.5},
                       {"total", discs * 12.5 + shipping}, {"note", "write-once"}});
    options.push_back({{"medium", "hdd4"}, {"name", "hard disk, 4 TB"}, {"units", 1}, {"unit_price", 149},
                       {"total", 149 + shipping}, {"note", ""}});
    return FakeControlPlane::Reply::ok(
        {{"retrieval",
          {{"charged_bytes", charged}, {"free_bytes", kFreeExportBytes}, {"charged_gb", chargedGB}, {"per_gb", 0.02},
           {"total", chargedGB * 0.02}}},
         {"options", options}});
  });
}

}  // namespace vorn::fakes

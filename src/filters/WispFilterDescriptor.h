#pragma once
// The table that describes style filters (colour looks) and lens filters (geometric
// effects) by id. Each list holds one JSON object per filter:
//   style: "styleid", "stype_type", "3DLUT", "ForceHDR", "style_auxilary", "requirergbhsl",
//          "styleparameter", "stylecode1", "stylecode2", "stylecode3"
//   lens:  "lensid", "lens_type", "lensblur", "requirerPosition", "maxmin", "lens_auxilary",
//          "requirergbhsl", "conflict", "lens_function", "lensparameter", "lenscode1",
//          "lenscode2", "lenscode3"
// Both lists start empty and nothing in the library fills them, so every lookup answers the
// default of its question. A lookup takes the first entry whose id equals the one asked for;
// integers are read the way a text or a number gives its integer value (a number truncated,
// a text's leading digits, anything else 0). The lists may be replaced from any thread.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

class WispFilterDescriptor {
public:
    static WispFilterDescriptor& sharedInstance();

    bool doesFilterRequrePosition(int64_t lensID) const;
    int32_t getFilterRequreBlur(int64_t lensID) const;
    bool doesFilterRequreMaxMin(int64_t lensID) const;
    bool doesFilterRequreLensAuxilary(int64_t lensID) const;
    int32_t getStyleFilterType(int64_t styleID) const;
    int32_t getLensFilterType(int64_t lensID) const;
    std::optional<std::string> getStyleFilter3DLUTImageName(int64_t styleID) const;
    int32_t getStyleFilterForceHDR(int64_t styleID) const;
    std::optional<std::string> getLensAuxilaryName(int64_t lensID) const;
    std::optional<std::string> getStyleAuxilaryName(int64_t styleID) const;
    static std::optional<std::string> filterAuxilaryImageName(int64_t filterID) { return std::nullopt; }

    nlohmann::json styleFilterDesicriptor() const;
    void setStyleFilterDesicriptor(nlohmann::json list);
    nlohmann::json lensFilterDesicriptor() const;
    void setLensFilterDesicriptor(nlohmann::json list);

    // The first style or lens entry for an id (a copy), or nullopt.
    std::optional<nlohmann::json> styleEntry(int64_t styleID) const;
    std::optional<nlohmann::json> lensEntry(int64_t lensID) const;

    // The integer value of a JSON value as described above.
    static int64_t integerValue(const nlohmann::json& value);
    // A text value of an entry, or nullopt when absent or not a text.
    static std::optional<std::string> textValue(const std::optional<nlohmann::json>& entry, const char* key);
    static bool hasKey(const std::optional<nlohmann::json>& entry, const char* key);

    WispFilterDescriptor();

private:
    mutable std::mutex mutex_;
    nlohmann::json style_;
    nlohmann::json lens_;
};

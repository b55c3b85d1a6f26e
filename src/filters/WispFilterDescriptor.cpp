/*
 * Looks up style and lens filter entries by id in two JSON arrays held by one shared instance, and
 * reads typed fields from them. Each lookup copies the first matching entry under the mutex, and
 * fields are read from that copy after the lock is released. A list replaced meanwhile therefore
 * does not affect a read already under way. integerValue turns any JSON value into a saturating
 * 64-bit integer, and intOf narrows it to 32 bits, again saturating. A missing entry or key
 * answers 0, false or nullopt.
 */
#include "filters/WispFilterDescriptor.h"

#include <cctype>
#include <cmath>
#include <limits>

namespace {

std::optional<nlohmann::json> findEntry(const nlohmann::json& list, const char* idKey, int64_t id) {
    if (!list.is_array()) return std::nullopt;
    for (const auto& entry : list) {
        if (!entry.is_object()) continue;
        auto it = entry.find(idKey);
        if (it != entry.end() && WispFilterDescriptor::integerValue(*it) == id) return entry;
    }
    return std::nullopt;
}

// Saturates rather than wrapping: 5000000000 becomes 2147483647.
int32_t toInt32(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

int32_t intOf(const std::optional<nlohmann::json>& entry, const char* key) {
    // A missing entry or key answers 0, the same as a key that holds 0.
    if (!entry) return 0;
    auto it = entry->find(key);
    return it == entry->end() ? 0 : toInt32(WispFilterDescriptor::integerValue(*it));
}

}  // namespace

// Both lists start as empty arrays, so findEntry finds nothing until a setter supplies a list.
WispFilterDescriptor::WispFilterDescriptor() : style_(nlohmann::json::array()), lens_(nlohmann::json::array()) {}

WispFilterDescriptor& WispFilterDescriptor::sharedInstance() {
    static WispFilterDescriptor instance;  // made once, thread-safely
    return instance;
}

int64_t WispFilterDescriptor::integerValue(const nlohmann::json& value) {
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<uint64_t>();
        // Values above INT64_MAX are stored as unsigned and saturate here instead of turning
        // negative.
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                               : static_cast<int64_t>(u);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isnan(d)) return 0;
        // The bounds lie just under 2^63, about 9.22e18, so the cast below stays in range.
        // Fractions truncate toward zero, so -2.7 gives -2.
        if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
        if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(d);
    }
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_string()) {
        // Leading white space, an optional sign, then digits; saturating.
        const auto& s = value.get_ref<const std::string&>();
        size_t i = 0;
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        bool negative = false;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
        int64_t v = 0;
        for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
            const int d = s[i] - '0';
            // Checks that v * 10 + d still fits before computing it. With v = 922337203685477580,
            // the digit 7 reaches INT64_MAX exactly, while the digit 8 saturates.
            if (v > (std::numeric_limits<int64_t>::max() - d) / 10) {
                return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
            }
            v = v * 10 + d;
        }
        return negative ? -v : v;
    }
    return 0;
}

std::optional<std::string> WispFilterDescriptor::textValue(const std::optional<nlohmann::json>& entry,
                                                           const char* key) {
    if (!entry) return std::nullopt;
    auto it = entry->find(key);
    // A key that holds a number gives nullopt rather than the number's text.
    if (it == entry->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool WispFilterDescriptor::hasKey(const std::optional<nlohmann::json>& entry, const char* key) {
    // Only the key's presence counts, so a key set to false or 0 still answers true.
    return entry && entry->contains(key);
}

std::optional<nlohmann::json> WispFilterDescriptor::styleEntry(int64_t styleID) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lock covers only the search and the copy; callers read fields from the copy afterwards.
    return findEntry(style_, "styleid", styleID);
}

std::optional<nlohmann::json> WispFilterDescriptor::lensEntry(int64_t lensID) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return findEntry(lens_, "lensid", lensID);
}

bool WispFilterDescriptor::doesFilterRequrePosition(int64_t lensID) const {
    return hasKey(lensEntry(lensID), "requirerPosition");
}
int32_t WispFilterDescriptor::getFilterRequreBlur(int64_t lensID) const { return intOf(lensEntry(lensID), "lensblur"); }
bool WispFilterDescriptor::doesFilterRequreMaxMin(int64_t lensID) const { return hasKey(lensEntry(lensID), "maxmin"); }
bool WispFilterDescriptor::doesFilterRequreLensAuxilary(int64_t lensID) const {
    const auto e = lensEntry(lensID);
    // A lens with maxmin counts as needing the auxiliary even when it has no lens_auxilary name.
    return hasKey(e, "maxmin") || hasKey(e, "lens_auxilary");
}
int32_t WispFilterDescriptor::getStyleFilterType(int64_t styleID) const {
    return intOf(styleEntry(styleID), "stype_type");
}
int32_t WispFilterDescriptor::getLensFilterType(int64_t lensID) const { return intOf(lensEntry(lensID), "lens_type"); }
std::optional<std::string> WispFilterDescriptor::getStyleFilter3DLUTImageName(int64_t styleID) const {
    return textValue(styleEntry(styleID), "3DLUT");
}
int32_t WispFilterDescriptor::getStyleFilterForceHDR(int64_t styleID) const {
    return intOf(styleEntry(styleID), "ForceHDR");
}
std::optional<std::string> WispFilterDescriptor::getLensAuxilaryName(int64_t lensID) const {
    return textValue(lensEntry(lensID), "lens_auxilary");
}
std::optional<std::string> WispFilterDescriptor::getStyleAuxilaryName(int64_t styleID) const {
    return textValue(styleEntry(styleID), "style_auxilary");
}

nlohmann::json WispFilterDescriptor::styleFilterDesicriptor() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return style_;
}
void WispFilterDescriptor::setStyleFilterDesicriptor(nlohmann::json list) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A value that is not an array becomes an empty array, so findEntry always sees an array; the
    // previous list is dropped either way.
    style_ = list.is_array() ? std::move(list) : nlohmann::json::array();
}
nlohmann::json WispFilterDescriptor::lensFilterDesicriptor() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lens_;
}
void WispFilterDescriptor::setLensFilterDesicriptor(nlohmann::json list) {
    std::lock_guard<std::mutex> lock(mutex_);
    lens_ = list.is_array() ? std::move(list) : nlohmann::json::array();
}

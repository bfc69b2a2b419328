#pragma once
// Reading the run's JSON at the process boundary (summary.json, a power-up's report) into typed
// records: each field through one getter that checks its type and knows its key's path, so that
// a file someone edited is refused with the key that is wrong ("'ledger[1].transfers' must be a
// list, not a string") rather than read as something it does not say. A new field is one line:
//   e.reached = fields::need<bool>(j, "reached", path);          // must be there
//   e.told = fields::optional<std::string>(j, "told", path);     // absent or null: none
//   s.rows = fields::orElse<std::uint64_t>(j, "rows", path, 0);  // absent: the default
// `path` is the path of `j` itself ("" at the top, "ledger[1]" for an entry); a list's element
// is at fields::at(path, i).
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace world::fields {

// A value that is not what its reader takes; what() names the key and what is wrong, without
// the file (the caller knows which file it read).
class Refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline std::string key(const std::string &path, std::string_view name)
{
    return path.empty() ? std::string(name) : path + "." + std::string(name);
}

inline std::string at(const std::string &path, std::size_t index)
{
    return path + "[" + std::to_string(index) + "]";
}

// What a value is, in words: "a string", "a list", ...
template <typename Json>
std::string kindOf(const Json &v)
{
    if (v.is_null()) {
        return "null";
    }
    if (v.is_boolean()) {
        return "true or false";
    }
    if (v.is_number()) {
        return "a number";
    }
    if (v.is_string()) {
        return "a string";
    }
    if (v.is_array()) {
        return "a list";
    }
    if (v.is_object()) {
        return "an object";
    }
    return "not a JSON value";
}

[[noreturn]] inline void refuse(const std::string &path, const std::string &what)
{
    throw Refused("'" + path + "' " + what);
}

template <typename T>
struct IsVector : std::false_type {
};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {
};

// `v`, found at `path`, as a T: a string, true or false, a number (double), a whole number in
// T's range (integral types), a list of such (std::vector), or the JSON value itself.
template <typename T, typename Json>
T as(const Json &v, const std::string &path)
{
    if constexpr (std::is_same_v<T, Json>) {
        return v;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!v.is_string()) {
            refuse(path, "must be a string, not " + kindOf(v));
        }
        return v.template get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!v.is_boolean()) {
            refuse(path, "must be true or false, not " + kindOf(v));
        }
        return v.template get<bool>();
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!v.is_number()) {
            refuse(path, "must be a number, not " + kindOf(v));
        }
        return v.template get<T>();
    } else if constexpr (std::is_integral_v<T>) {
        constexpr auto least = std::numeric_limits<T>::min();
        constexpr auto most = std::numeric_limits<T>::max();
        const std::string range = std::is_signed_v<T> ? "a whole number" : "a whole number from 0";
        if (v.is_number_unsigned()) {
            if (v.template get<std::uint64_t>() > static_cast<std::uint64_t>(most)) {
                refuse(path, "must be " + range + " up to " + std::to_string(most) + ", not " + v.dump());
            }
            return static_cast<T>(v.template get<std::uint64_t>());
        }
        if (v.is_number_integer()) {
            const auto n = v.template get<std::int64_t>();
            if (n < static_cast<std::int64_t>(least)) {
                refuse(path, "must be " + range + ", not " + v.dump());
            }
            return static_cast<T>(n);
        }
        refuse(path, "must be " + range + ", not " + (v.is_number() ? v.dump() : kindOf(v)));
    } else if constexpr (IsVector<T>::value) {
        if (!v.is_array()) {
            refuse(path, "must be a list, not " + kindOf(v));
        }
        T out;
        out.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            out.push_back(as<typename T::value_type>(v[i], at(path, i)));
        }
        return out;
    } else {
        static_assert(IsVector<T>::value, "no reading of this type at the boundary");
    }
}

// `j` at `path` must be an object (a list): it is returned.
template <typename Json>
const Json &object(const Json &j, const std::string &path)
{
    if (!j.is_object()) {
        refuse(path, "must be an object, not " + kindOf(j));
    }
    return j;
}
template <typename Json>
const Json &list(const Json &j, const std::string &path)
{
    if (!j.is_array()) {
        refuse(path, "must be a list, not " + kindOf(j));
    }
    return j;
}

// The key `name` of the object `j` (at `path`), which must be there.
template <typename T, typename Json>
T need(const Json &j, std::string_view name, const std::string &path)
{
    const std::string k = key(path, name);
    const auto it = j.find(std::string(name));
    if (it == j.end()) {
        refuse(k, "is missing");
    }
    return as<T>(*it, k);
}

// The key `name`, or none when it is absent or null.
template <typename T, typename Json>
std::optional<T> optional(const Json &j, std::string_view name, const std::string &path)
{
    const auto it = j.find(std::string(name));
    if (it == j.end() || it->is_null()) {
        return std::nullopt;
    }
    return as<T>(*it, key(path, name));
}

// The key `name` itself, or nullptr when it is absent or null.
template <typename Json>
const Json *present(const Json &j, std::string_view name)
{
    const auto it = j.find(std::string(name));
    return it == j.end() || it->is_null() ? nullptr : &*it;
}

// The key `name`, or `otherwise` when it is absent.
template <typename T, typename Json>
T orElse(const Json &j, std::string_view name, const std::string &path, T otherwise)
{
    const auto it = j.find(std::string(name));
    return it == j.end() ? otherwise : as<T>(*it, key(path, name));
}

// The key `name` as a list (an object) to walk, the empty one when absent.
template <typename Json>
const Json &listOrEmpty(const Json &j, std::string_view name, const std::string &path)
{
    static const Json empty = Json::array();
    const auto it = j.find(std::string(name));
    return it == j.end() ? empty : list(*it, key(path, name));
}
template <typename Json>
const Json &objectOrEmpty(const Json &j, std::string_view name, const std::string &path)
{
    static const Json empty = Json::object();
    const auto it = j.find(std::string(name));
    return it == j.end() ? empty : object(*it, key(path, name));
}

// `value` (read at `path`) must be one of `words`.
inline const std::string &oneOf(const std::string &value, const std::vector<std::string> &words,
                                const std::string &path)
{
    for (const auto &w : words) {
        if (value == w) {
            return value;
        }
    }
    std::string list;
    for (const auto &w : words) {
        list += (list.empty() ? "" : ", ") + w;
    }
    refuse(path, "must be one of " + list + ", not " +
                     nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace world::fields

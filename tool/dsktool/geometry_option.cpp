/*
 * Checks the text first and converts it afterwards, both through parse_chs().
 */
#include "geometry_option.h"

#include <charconv>
#include <optional>

namespace dsktool {

namespace {

// The three numbers of "C,H,S", or nothing.
std::optional<std::vector<uint32_t>> parse_chs(const std::string &text) {
  std::vector<uint32_t> numbers;
  const char *at = text.data();
  const char *const end = text.data() + text.size();
  while (numbers.size() < 3) {
    uint32_t value = 0;
    const auto [next, ec] = std::from_chars(at, end, value);
    // An unsigned from_chars takes no sign or leading space, so "-1,16,63" and "20, 16,63" fail,
    // as does a number too large for 32 bits.
    if (ec != std::errc() || next == at) return std::nullopt;
    numbers.push_back(value);
    at = next;
    if (numbers.size() < 3) {
      if (at == end || *at != ',') return std::nullopt;
      ++at;
    }
  }
  // Refuses trailing text, as in "20,16,63,1".
  if (at != end) return std::nullopt;
  return numbers;
}

std::string geometry_problem(const std::string &text) {
  if (parse_chs(text)) return {};
  return "give cylinders,heads,sectors per track as C,H,S (such as 20,16,63), not " + text;
}

}  // namespace

CLI::Option *add_geometry_option(CLI::App *command, std::vector<uint32_t> &geometry, const std::string &help) {
  // The check runs before the storing function, so dereferencing the optional there is valid.
  return command
      ->add_option_function<std::string>(
          "--geometry", [&geometry](const std::string &text) { geometry = *parse_chs(text); }, help)
      ->check(geometry_problem)
      ->type_name("C,H,S");
}

}  // namespace dsktool

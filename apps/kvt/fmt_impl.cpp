// fmt's compiled part, built into the static kvt: Debian ships fmt as a shared
// library only. The two locale helpers are the templates the library itself
// instantiates for char.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {
template auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl(locale_ref) -> char;
}  // namespace detail
FMT_END_NAMESPACE

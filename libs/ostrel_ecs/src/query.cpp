/*
 * Stops the program when a query has too many filters of one kind.
 */
#include "ostrel_ecs/query.hpp"

#include "ostrel_log/fatal.hpp"

namespace ostrel_ecs::detail {

void too_many_filters(std::string_view which) {
  ostrel_log::fatal("a query takes at most four {} filters", which);
}

}  // namespace ostrel_ecs::detail

/*
 * Looks a leaf name up in kLeafKinds, gathering the known names for the error text.
 */
#include "scene/node_kinds.h"

namespace geom {

NodeKind parseLeafKind(std::string_view name) {
    std::string names;
    for (const LeafKind& row : kLeafKinds) {
        // Otherwise an empty input would select Grid.
        if (row.name.empty()) continue;
        if (row.name == name) return row.id;
        names += (names.empty() ? "" : ", ") + std::string(row.name);
    }
    throw UnknownLeafKind("unknown leaf kind '" + std::string(name) + "' (" + names + "; grids go through add_grid)");
}

}  // namespace geom

// Groups of pixels with turns, as the tiles and the blocks of a volume join them: a
// weighted union-find over one table of MergeNode, where a root's value is its group's
// size and any other node's its turns relative to its parent.
#ifndef PHASEMERGE_TURN_GROUPS_H
#define PHASEMERGE_TURN_GROUPS_H

#include <cstddef>
#include <cstdint>

#include "engine.h"

namespace phasemerge {

// The root of p's group; `turns` gets p's turns relative to it. Halves the path.
inline PixelIndex findWithTurns(MergeNode *nodes, PixelIndex p, std::int32_t &turns) {
    std::int32_t sum = 0;
    for (;;) {
        MergeNode &node = nodes[p];
        if (node.parent == p) break;
        const PixelIndex parent = node.parent;
        const MergeNode &up = nodes[parent];
        if (up.parent == parent) {
            sum += node.value;
            p = parent;
            break;
        }
        node.value += up.value;
        node.parent = up.parent;
        sum += node.value;
        p = node.parent;
    }
    turns = sum;
    return p;
}

// Joins two groups by their roots ra and rb, where a lies ta turns from ra and b lies
// tb turns from rb, so that turns(b) = turns(a) + delta; returns the joined group's root.
inline PixelIndex linkRoots(MergeNode *nodes, PixelIndex ra, PixelIndex rb, std::int32_t ta, std::int32_t tb,
                            std::int32_t delta) {
    if (nodes[ra].value >= nodes[rb].value) {
        nodes[ra].value += nodes[rb].value;
        nodes[rb].parent = ra;
        nodes[rb].value = ta + delta - tb;
        return ra;
    }
    nodes[rb].value += nodes[ra].value;
    nodes[ra].parent = rb;
    nodes[ra].value = tb - delta - ta;
    return rb;
}

// Joins the groups of a and b so that turns(b) = turns(a) + delta; false when they are one.
inline bool joinWithTurns(MergeNode *nodes, PixelIndex a, PixelIndex b, std::int32_t delta) {
    std::int32_t ta = 0, tb = 0;
    const PixelIndex ra = findWithTurns(nodes, a, ta);
    const PixelIndex rb = findWithTurns(nodes, b, tb);
    if (ra == rb) return false;
    linkRoots(nodes, ra, rb, ta, tb, delta);
    return true;
}

// `count` groups of one pixel each, in a table with resize() (a std::vector or Table).
template <class Nodes>
void makeSingletons(Nodes &nodes, std::size_t count) {
    nodes.resize(count);
    for (std::size_t i = 0; i < count; ++i) nodes[i] = MergeNode{static_cast<PixelIndex>(i), 1};
}

}  // namespace phasemerge

#endif  // PHASEMERGE_TURN_GROUPS_H

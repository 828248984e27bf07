// Group merging as a weighted union-find with per-node turn offsets. It makes exactly the
// joins of walking group chains link by link, because every decision of that walk reads
// only whether the two pixels share a group, whether a pixel is alone (its group has one
// member) and the two groups' sizes, and a union-find root is exactly a chain's head:
//   - a link within one group is passed over;
//   - a second pixel that is alone joins the first pixel's group, then a first pixel that
//     is alone joins the second's;
//   - otherwise the smaller group joins the larger, on equal sizes the first pixel's
//     group joins the second's;
// and the joining pixel or group is shifted by the turns that make the link's step hold.
#include <algorithm>
#include <new>
#include <vector>

#include "engine.h"

namespace phasemerge {
namespace {

// The root of `pixel` and the pixel's turns relative to it; every node on the way is
// pointed straight at the root with its turns relative to the root.
PixelIndex findAndCompress(MergeNode *nodes, PixelIndex pixel, std::int32_t &turns) {
    std::int32_t sum = 0;
    PixelIndex root = pixel;
    while (nodes[root].parent != root) {
        sum += nodes[root].value;
        root = nodes[root].parent;
    }
    turns = sum;
    // Second walk: each node's offset to the root is what remains of the sum.
    PixelIndex node = pixel;
    while (nodes[node].parent != root && node != root) {
        const PixelIndex next = nodes[node].parent;
        const std::int32_t own = nodes[node].value;
        nodes[node].parent = root;
        nodes[node].value = sum;
        sum -= own;
        node = next;
    }
    return root;
}

}  // namespace

void initialiseNodes(MergeNode *nodes, std::int64_t pixelCount) {
    for (std::int64_t i = 0; i < pixelCount; ++i) {
        nodes[i].parent = static_cast<PixelIndex>(i);
        nodes[i].value = 1;
    }
}

void mergeLinks(MergeNode *nodes, const LinkKey *links, std::int64_t linkCount,
                const StepByte *steps, const Geometry &g, int /*workers*/) {
    for (std::int64_t k = 0; k < linkCount; ++k) {
        const std::uint32_t code = links[k].code;
        const PixelIndex p1 = linkFirst(code);
        const PixelIndex p2 = linkSecond(code, g);
        const std::int32_t s = stepAlong(steps[p1], linkAxis(code));
        std::int32_t t1 = 0;
        std::int32_t t2 = 0;
        const PixelIndex g1 = findAndCompress(nodes, p1, t1);
        const PixelIndex g2 = findAndCompress(nodes, p2, t2);
        if (g1 == g2) continue;
        if (g2 == p2 && nodes[p2].value == 1) {
            nodes[p2].parent = g1;
            nodes[p2].value = t1 - s;
            nodes[g1].value += 1;
        } else if (g1 == p1 && nodes[p1].value == 1) {
            nodes[p1].parent = g2;
            nodes[p1].value = t2 + s;
            nodes[g2].value += 1;
        } else if (nodes[g1].value > nodes[g2].value) {
            nodes[g1].value += nodes[g2].value;
            nodes[g2].parent = g1;
            nodes[g2].value = t1 - s - t2;
        } else {
            nodes[g2].value += nodes[g1].value;
            nodes[g1].parent = g2;
            nodes[g1].value = t2 + s - t1;
        }
    }
}

bool labelRegions(const MergeNode *nodes, const unsigned char *mask, std::int64_t pixelCount,
                  std::int32_t *labels, int /*workers*/) {
    struct Region {
        std::int32_t size;
        std::int32_t discovery;  // rank among regions met in pixel index order
    };
    std::int64_t regionCount = 0;
    for (std::int64_t i = 0; i < pixelCount; ++i) {
        regionCount += (mask[i] == 0 && nodes[i].parent == static_cast<PixelIndex>(i)) ? 1 : 0;
    }
    // Scratch is taken before the caller's array is touched, so a refusal writes nothing.
    std::vector<Region> ranked;
    std::vector<std::int32_t> finalLabel;
    try {
        ranked.reserve(static_cast<std::size_t>(regionCount));
        finalLabel.resize(static_cast<std::size_t>(regionCount));
    } catch (const std::bad_alloc &) {
        return false;
    }
    // A root's slot holds its discovery rank + 1 until every member has copied it.
    for (std::int64_t i = 0; i < pixelCount; ++i) labels[i] = 0;
    for (std::int64_t i = 0; i < pixelCount; ++i) {
        if (mask[i] != 0) continue;
        std::int32_t turns = 0;
        const PixelIndex root = findRoot(nodes, static_cast<PixelIndex>(i), turns);
        if (labels[root] == 0) {
            const auto discovery = static_cast<std::int32_t>(ranked.size());
            ranked.push_back({nodes[root].value, discovery});
            labels[root] = discovery + 1;
        }
    }
    for (std::int64_t i = 0; i < pixelCount; ++i) {
        if (mask[i] != 0) continue;
        std::int32_t turns = 0;
        const PixelIndex root = findRoot(nodes, static_cast<PixelIndex>(i), turns);
        if (root != static_cast<PixelIndex>(i)) labels[i] = labels[root];
    }
    std::sort(ranked.begin(), ranked.end(), [](const Region &a, const Region &b) {
        return a.size != b.size ? a.size > b.size : a.discovery < b.discovery;
    });
    for (std::size_t k = 0; k < ranked.size(); ++k) {
        finalLabel[static_cast<std::size_t>(ranked[k].discovery)] = static_cast<std::int32_t>(k + 1);
    }
    for (std::int64_t i = 0; i < pixelCount; ++i) {
        if (labels[i] != 0) labels[i] = finalLabel[static_cast<std::size_t>(labels[i] - 1)];
    }
    return true;
}

}  // namespace phasemerge

// Group merging: walks the sorted links once and joins the two pixels' groups along each
// link that crosses groups, shifting the joining group by whole turns so that the link's
// wrap step holds. Groups are chains threaded through the pixel table.
#include <algorithm>
#include <new>
#include <vector>

#include "reference_engine.h"

namespace phasemerge_reference {
namespace {

constexpr std::int32_t MERGE_PREFETCH_DISTANCE = 16;

bool isAlone(const PixelNode *pixelTable, PixelRef pixel) {
    return pixelTable[pixel].nextInGroup == NO_PIXEL && pixelTable[pixel].groupHead == pixel;
}

// Appends the single pixel `joiner` to the group headed by `head`.
void appendPixel(PixelNode *pixelTable, PixelRef head, PixelRef joiner, std::int32_t wrapCount) {
    PixelNode &headNode = pixelTable[head];
    pixelTable[headNode.groupTail].nextInGroup = joiner;
    headNode.groupTail = joiner;
    headNode.groupSize += 1;
    pixelTable[joiner].groupHead = head;
    pixelTable[joiner].wrapCount = wrapCount;
}

// Appends the whole group headed by `joiner` to the group headed by `head`, shifting
// every member of the joining group by `offset` turns.
void appendGroup(PixelNode *pixelTable, PixelRef head, PixelRef joiner, std::int32_t offset) {
    PixelNode &headNode = pixelTable[head];
    pixelTable[headNode.groupTail].nextInGroup = joiner;
    headNode.groupTail = pixelTable[joiner].groupTail;
    headNode.groupSize += pixelTable[joiner].groupSize;
    for (PixelRef member = joiner; member != NO_PIXEL; member = pixelTable[member].nextInGroup) {
        pixelTable[member].wrapCount += offset;
        pixelTable[member].groupHead = head;
    }
}

}  // namespace

void mergeGroups(PixelNode *pixelTable, const PixelLink *linkTable, const UnwrapRun &run) {
    for (std::int32_t k = 0; k < run.linkCount; ++k) {
        // Sorted links touch pixels all over the table: ask for the records of a link a
        // little ahead so that their cache misses overlap with this link's work.
        if (k + 2 * MERGE_PREFETCH_DISTANCE < run.linkCount) {
            const PixelLink &ahead = linkTable[k + 2 * MERGE_PREFETCH_DISTANCE];
            __builtin_prefetch(&pixelTable[ahead.first], 1);
            __builtin_prefetch(&pixelTable[ahead.second], 1);
        }
        if (k + MERGE_PREFETCH_DISTANCE < run.linkCount) {
            const PixelLink &ahead = linkTable[k + MERGE_PREFETCH_DISTANCE];
            __builtin_prefetch(&pixelTable[pixelTable[ahead.first].groupHead], 1);
            __builtin_prefetch(&pixelTable[pixelTable[ahead.second].groupHead], 1);
        }
        const PixelLink &link = linkTable[k];
        const PixelRef p1 = link.first;
        const PixelRef p2 = link.second;
        const std::int32_t s = link.wrapStep;
        const PixelRef g1 = pixelTable[p1].groupHead;
        const PixelRef g2 = pixelTable[p2].groupHead;
        if (g1 == g2) continue;
        if (isAlone(pixelTable, p2)) {
            appendPixel(pixelTable, g1, p2, pixelTable[p1].wrapCount - s);
        } else if (isAlone(pixelTable, p1)) {
            appendPixel(pixelTable, g2, p1, pixelTable[p2].wrapCount + s);
        } else if (pixelTable[g1].groupSize > pixelTable[g2].groupSize) {
            const std::int32_t offset = pixelTable[p1].wrapCount - s - pixelTable[p2].wrapCount;
            appendGroup(pixelTable, g1, g2, offset);
        } else {
            const std::int32_t offset = pixelTable[p2].wrapCount + s - pixelTable[p1].wrapCount;
            appendGroup(pixelTable, g2, g1, offset);
        }
    }
}

bool labelRegions(const PixelNode *pixelTable, std::size_t pixelCount, std::int32_t *labels) {
    struct Region {
        std::int32_t size;
        std::int32_t discovery;  // rank among regions met in pixel index order
    };
    auto isRegionHead = [&](std::size_t i) {
        return pixelTable[i].maskFlag == 0 && pixelTable[i].groupHead == i;
    };
    std::size_t regionCount = 0;
    for (std::size_t i = 0; i < pixelCount; ++i) regionCount += isRegionHead(i) ? 1 : 0;

    // Scratch is taken before the caller's array is touched, so a refusal writes nothing.
    std::vector<Region> ranked;
    std::vector<std::int32_t> finalLabel;
    try {
        ranked.reserve(regionCount);
        finalLabel.resize(regionCount);
    } catch (const std::bad_alloc &) {
        return false;
    }

    // A head's slot holds its discovery rank + 1 until every member has copied it.
    for (std::size_t i = 0; i < pixelCount; ++i) labels[i] = 0;
    for (std::size_t i = 0; i < pixelCount; ++i) {
        if (pixelTable[i].maskFlag != 0) continue;
        const PixelRef head = pixelTable[i].groupHead;
        if (labels[head] == 0) {
            const auto discovery = static_cast<std::int32_t>(ranked.size());
            ranked.push_back({pixelTable[head].groupSize, discovery});
            labels[head] = discovery + 1;
        }
    }
    for (std::size_t i = 0; i < pixelCount; ++i) {
        if (pixelTable[i].maskFlag == 0 && pixelTable[i].groupHead != i) {
            labels[i] = labels[pixelTable[i].groupHead];
        }
    }
    std::sort(ranked.begin(), ranked.end(), [](const Region &a, const Region &b) {
        return a.size != b.size ? a.size > b.size : a.discovery < b.discovery;
    });
    for (std::size_t k = 0; k < ranked.size(); ++k) {
        finalLabel[static_cast<std::size_t>(ranked[k].discovery)] = static_cast<std::int32_t>(k + 1);
    }
    for (std::size_t i = 0; i < pixelCount; ++i) {
        if (labels[i] != 0) labels[i] = finalLabel[static_cast<std::size_t>(labels[i] - 1)];
    }
    return true;
}

}  // namespace phasemerge_reference

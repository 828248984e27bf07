// Link ordering: an in-place partition-exchange sort with a median-of-three pivot. The
// procedure, not only the ascending result, is fixed: it decides the order among equal
// scores. The result is ascending except where choosePivot declares a range finished
// because its first, middle, last and second links share one score: such a range keeps
// the order it had, whatever its other links hold.
#include <cmath>
#include <utility>

#include "engine.h"

namespace phasemerge {
namespace {

void orderPair(float &low, float &high) {
    if (high < low) std::swap(low, high);
}

// Sorts a NaN-free range. Recurses into the smaller part and loops on the larger, so the
// depth stays logarithmic; the parts are independent, so the table comes out the same as
// with the lower part always recursed.
void sortOrderedRange(LinkKey *links, std::int64_t left, std::int64_t right) {
    while (right > left) {
        float pivot = 0.0f;
        if (choosePivot(links, left, right, pivot) != PIVOT_FOUND) return;
        const std::int64_t split = partitionLinks(links, left, right, pivot);
        if (split - left <= right - split + 1) {
            sortOrderedRange(links, left, split - 1);
            left = split;
        } else {
            sortOrderedRange(links, split, right);
            right = split - 1;
        }
    }
}

}  // namespace

int choosePivot(const LinkKey *links, std::int64_t left, std::int64_t right, float &pivot) {
    const std::int64_t count = right - left + 1;
    float a = links[left].reliability;
    float m = links[left + (count - 1) / 2].reliability;
    float l = links[right].reliability;
    orderPair(a, m);
    orderPair(a, l);
    orderPair(m, l);
    if (a < m) {
        pivot = m;
        return PIVOT_FOUND;
    }
    if (m < l) {
        pivot = l;
        return PIVOT_FOUND;
    }
    // All three samples agree: only the second link is looked at.
    if (left + 1 <= right) {
        const float first = links[left].reliability;
        const float second = links[left + 1].reliability;
        if (first != second) {
            pivot = first < second ? second : first;
            return PIVOT_FOUND;
        }
    }
    return PIVOT_NOT_FOUND;
}

std::int64_t partitionLinks(LinkKey *links, std::int64_t left, std::int64_t right, float pivot) {
    std::int64_t i = left;
    std::int64_t j = right;
    while (i <= j) {
        while (i <= right && links[i].reliability < pivot) ++i;
        while (j >= left && !(links[j].reliability < pivot)) --j;
        if (i < j) {
            std::swap(links[i], links[j]);
            ++i;
            --j;
        }
    }
    return i;
}

std::int64_t moveUnorderedLinksLast(LinkKey *links, std::int64_t left, std::int64_t right) {
    std::int64_t i = left;
    std::int64_t j = right;
    for (;;) {
        while (i <= j && !std::isnan(links[i].reliability)) ++i;
        while (j > i && std::isnan(links[j].reliability)) --j;
        if (i >= j) return i;
        std::swap(links[i], links[j]);
        ++i;
        --j;
    }
}

void sortLinks(LinkKey *links, std::int64_t count, int /*workers*/) {
    if (count < 2) return;
    const std::int64_t firstUnordered = moveUnorderedLinksLast(links, 0, count - 1);
    sortOrderedRange(links, 0, firstUnordered - 1);
}

}  // namespace phasemerge

// The bytes of a commit-graph file: no graph, or one whose every answer stays inside it.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "repo/history/commit_graph.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto graph = gc::CommitGraph::from_bytes(std::vector<unsigned char>(data, data + size));
    if (!graph)
        return 0;
    uint32_t n = graph->size();
    for (uint32_t i = 0; i < n && i < 4096; ++i) {
        auto id = graph->id(i);
        if (auto found = graph->find(id); found && *found >= n)
            std::abort();
        if (auto commit = graph->commit(i))
            for (uint32_t parent : commit->parents)
                if (parent >= n)
                    std::abort();
    }
    return 0;
}

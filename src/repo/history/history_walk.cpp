/*
 * Lists the commits reachable from the tips, newest committer time first, but never a commit
 * before all of its counted children. Walk keeps one Node per commit in m_nodes and their parents
 * in the flat m_parents, reading each commit once, from the commit graph when it holds it and from
 * its object otherwise. run() parses and sorts the starts, counts indegrees, then repeatedly takes
 * the newest ready commit and releases its parents. Counting goes lazily by generation, only as
 * low as the walk has reached.
 */
#include "repo/history/history_walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <queue>
#include <string_view>
#include <unordered_set>

#include "repo/history/commit_graph.h"

namespace gc {
namespace {

// k_infinity is a generation no graph commit has; k_none marks an absent node number or graph
// position.
constexpr uint32_t k_infinity = std::numeric_limits<uint32_t>::max();
constexpr uint32_t k_none = std::numeric_limits<uint32_t>::max();


struct Node {
    git_oid id{};
    uint64_t time = 0;
    uint32_t generation = k_infinity; // commits the graph does not hold have no known level
    uint32_t graph_position = k_none;
    uint32_t first_parent = 0; // the parents are m_parents[first_parent, first_parent + parent_count)
    uint32_t parent_count = 0;
    // 0: not yet counted; 1: a start, or all counted children taken; n above 1: n - 1 children
    // still to come.
    int indegree = 0;
    bool parsed = false;
    // Set when its object cannot be read as a commit; such a node has no parents and is never
    // output.
    bool broken = false;
    bool in_indegree_queue = false;
};

// The committer time of a raw commit, as git reads it: the number after the last ">" of the committer
// line; 0 when there is none.
uint64_t committer_time(std::string_view header) {
    // Scans line by line and stops at the first empty line, so the message is never read: in
    // "committer N <e> 1234 +0000" the digits after the last '>' give 1234.
    size_t at = 0;
    while (at < header.size()) {
        size_t end = header.find('\n', at);
        if (end == std::string_view::npos)
            end = header.size();
        std::string_view line = header.substr(at, end - at);
        if (line.empty())
            break;
        if (line.starts_with("committer ")) {
            size_t gt = line.rfind('>');
            if (gt == std::string_view::npos)
                return 0;
            size_t p = gt + 1;
            while (p < line.size() && line[p] == ' ')
                ++p;
            uint64_t value = 0;
            for (; p < line.size() && line[p] >= '0' && line[p] <= '9'; ++p) {
                // A number that would overflow 64 bits reads as 0.
                if (value > (std::numeric_limits<uint64_t>::max() - 9) / 10)
                    return 0;
                value = value * 10 + static_cast<uint64_t>(line[p] - '0');
            }
            return value;
        }
        at = end + 1;
    }
    return 0;
}

// Node numbers by object id: open addressing over the nodes' own ids, since a walk may hold every commit
// of a long history and looks one up for every parent it reads.
class OidIndex {
public:
    OidIndex() : m_slots(1 << 12, k_none) {}

    // Linear probing from the id's slot; the table stores node numbers and compares ids through
    // id_of, returning k_none at the first empty slot.
    template <typename IdOf>
    uint32_t find(const git_oid& id, IdOf&& id_of) const {
        for (size_t i = slot(id);; i = (i + 1) & (m_slots.size() - 1)) {
            uint32_t n = m_slots[i];
            if (n == k_none || std::memcmp(id_of(n).id, id.id, GIT_OID_RAWSZ) == 0)
                return n;
        }
    }

    template <typename IdOf>
    void insert(const git_oid& id, uint32_t n, IdOf&& id_of) {
        // Doubles before the table would pass half full, which keeps probe runs short and leaves
        // an empty slot for find to stop at; each stored node is placed again by its id.
        if ((m_count + 1) * 2 > m_slots.size()) {
            std::vector<uint32_t> old(m_slots.size() * 2, k_none);
            old.swap(m_slots);
            for (uint32_t k : old)
                if (k != k_none)
                    place(id_of(k), k);
        }
        place(id, n);
        ++m_count;
    }

private:
    size_t slot(const git_oid& id) const {
        uint64_t h;
        // Object ids are hashes, so their first 8 bytes serve as the hash; memcpy reads them at
        // any alignment.
        std::memcpy(&h, id.id, sizeof h);
        return static_cast<size_t>(h) & (m_slots.size() - 1);
    }
    void place(const git_oid& id, uint32_t n) {
        size_t i = slot(id);
        while (m_slots[i] != k_none)
            i = (i + 1) & (m_slots.size() - 1);
        m_slots[i] = n;
    }

    std::vector<uint32_t> m_slots;
    size_t m_count = 0;
};

class Walk {
public:
    // Without an object database run() returns nothing; without a graph every commit is read from
    // its object.
    Walk(git_repository* repo, HistoryWalkStats& stats) : m_repo(repo), m_stats(stats) {
        if (git_repository_odb(&m_odb, repo) < 0) {
            git_error_clear();
            m_odb = nullptr;
        }
        m_graph = open_commit_graph(m_repo);
        m_stats.used_graph = m_graph.has_value();
        if (m_graph)
            m_by_position.assign(m_graph->size(), k_none);
    }
    ~Walk() { git_odb_free(m_odb); }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    std::vector<git_oid> run(const std::vector<git_oid>& tips, size_t limit) {
        std::vector<git_oid> out;
        if (!m_odb || limit == 0)
            return out;
        // The tips once each, newest first, keeping the given order among equal times (git sorts its
        // start list by date with a stable sort).
        std::vector<uint32_t> starts;
        std::unordered_set<uint32_t> seen;
        for (const git_oid& tip : tips) {
            // node_for gives one node per id, so a repeated tip is started once.
            uint32_t n = node_for(tip);
            if (seen.insert(n).second)
                starts.push_back(n);
        }
        for (uint32_t n : starts)
            parse(n);
        std::stable_sort(starts.begin(), starts.end(),
                         [&](uint32_t a, uint32_t b) { return m_nodes[a].time > m_nodes[b].time; });

        // Counting goes down to the lowest generation among the starts and is extended later as
        // lower ones appear.
        m_min_generation = k_infinity;
        for (uint32_t n : starts) {
            queue_for_indegree(n);
            if (!m_nodes[n].broken)
                m_min_generation = std::min(m_min_generation, m_nodes[n].generation);
        }
        // Starts count 1 for themselves before counting, so a start that is also another start's
        // parent reaches 2 and waits for it.
        for (uint32_t n : starts)
            m_nodes[n].indegree = 1;
        compute_indegrees();
        // Starts still at 1 have no counted child and are ready at once; broken starts are never
        // output.
        for (uint32_t n : starts)
            if (m_nodes[n].indegree == 1 && !m_nodes[n].broken)
                ready(n);

        // Each step takes the newest ready commit and releases its parents; the walk stops at
        // limit commits or when nothing is ready.
        while (out.size() < limit && !m_ready.empty()) {
            uint32_t n = m_ready.top().node;
            m_ready.pop();
            m_nodes[n].indegree = 0;
            out.push_back(m_nodes[n].id);
            expand(n);
        }
        return out;
    }

private:
    struct Ready {
        uint64_t time;
        uint64_t order;
        uint32_t node;
        // std::priority_queue puts the greatest first: newest time, then the earliest to become ready.
        bool operator<(const Ready& o) const { return time != o.time ? time < o.time : order > o.order; }
    };
    // Orders the counting queue: highest generation first, then newest time, then earliest queued,
    // so among graph commits a child is counted before its parents.
    struct Pending {
        uint32_t generation;
        uint64_t time;
        uint64_t order;
        uint32_t node;
        bool operator<(const Pending& o) const {
            if (generation != o.generation)
                return generation < o.generation;
            return time != o.time ? time < o.time : order > o.order;
        }
    };

    auto id_of() const {
        return [this](uint32_t n) -> const git_oid& { return m_nodes[n].id; };
    }

    uint32_t add_node(const git_oid& id, uint32_t position) {
        uint32_t n = static_cast<uint32_t>(m_nodes.size());
        m_nodes.push_back(Node{});
        m_nodes.back().id = id;
        m_nodes.back().graph_position = position;
        m_by_id.insert(id, n, id_of());
        if (position != k_none)
            m_by_position[position] = n;
        return n;
    }

    uint32_t node_for(const git_oid& id) {
        if (uint32_t found = m_by_id.find(id, id_of()); found != k_none)
            return found;
        uint32_t position = k_none;
        if (m_graph)
            position = m_graph->find(std::span<const unsigned char, CommitGraph::k_oid_size>(id.id, GIT_OID_RAWSZ))
                           .value_or(k_none);
        return add_node(id, position);
    }

    // Goes through m_by_position first and the id table next, so one commit never gets two nodes.
    uint32_t node_at(uint32_t position) {
        if (uint32_t n = m_by_position[position]; n != k_none)
            return n;
        git_oid id;
        std::memcpy(id.id, m_graph->id(position).data(), GIT_OID_RAWSZ);
        if (uint32_t found = m_by_id.find(id, id_of()); found != k_none)
            return found;
        return add_node(id, position);
    }

    // Reads the node's parents and time: from the graph when it holds the commit, else from the object.
    bool parse(uint32_t n) {
        // parsed is set before reading, so each commit is read once and later calls return the
        // first result.
        if (m_nodes[n].parsed)
            return !m_nodes[n].broken;
        m_nodes[n].parsed = true;
        ++m_stats.visited;
        if (m_nodes[n].graph_position != k_none) {
            if (auto entry = m_graph->commit(m_nodes[n].graph_position)) {
                uint32_t first = static_cast<uint32_t>(m_parents.size());
                for (uint32_t p : entry->parents)
                    m_parents.push_back(node_at(p));
                // node_at may grow m_nodes, so the reference to this node is taken only after the
                // parents are added.
                Node& node = m_nodes[n];
                node.time = entry->time;
                node.generation = entry->generation;
                node.first_parent = first;
                node.parent_count = static_cast<uint32_t>(entry->parents.size());
                return true;
            }
            // The object is read instead; generation then stays k_infinity.
            m_nodes[n].graph_position = k_none; // a damaged entry: the object says the same, slower
        }
        ++m_stats.commits_read;
        git_odb_object* raw = nullptr;
        git_oid id = m_nodes[n].id;
        if (git_odb_read(&raw, m_odb, &id) < 0 || git_odb_object_type(raw) != GIT_OBJECT_COMMIT) {
            git_odb_object_free(raw);
            git_error_clear();
            m_nodes[n].broken = true;
            return false;
        }
        std::string_view data(static_cast<const char*>(git_odb_object_data(raw)), git_odb_object_size(raw));
        std::string_view header = data.substr(0, data.find("\n\n"));
        git_oid parent_ids[2];
        std::vector<git_oid> more_ids;
        size_t parent_count = 0;
        for (size_t at = 0; at < header.size();) {
            size_t end = header.find('\n', at);
            if (end == std::string_view::npos)
                end = header.size();
            std::string_view line = header.substr(at, end - at);
            // A parent line is "parent " (7 characters) plus 40 hex digits; shorter or unparsable
            // lines are skipped.
            if (line.starts_with("parent ") && line.size() >= 7 + GIT_OID_HEXSZ) {
                git_oid parent;
                if (git_oid_fromstrn(&parent, line.data() + 7, GIT_OID_HEXSZ) == 0) {
                    // The first two parents go in a fixed array, so only merges of more than two
                    // parents allocate.
                    if (parent_count < 2)
                        parent_ids[parent_count] = parent;
                    else
                        more_ids.push_back(parent);
                    ++parent_count;
                }
            }
            at = end + 1;
        }
        uint64_t time = committer_time(header);
        git_odb_object_free(raw);
        // Parent nodes are made after the object is freed; node_for may grow m_nodes, so the node
        // reference is taken after them.
        uint32_t first = static_cast<uint32_t>(m_parents.size());
        for (size_t k = 0; k < parent_count; ++k)
            m_parents.push_back(node_for(k < 2 ? parent_ids[k] : more_ids[k - 2]));
        Node& node = m_nodes[n];
        node.time = time;
        node.first_parent = first;
        node.parent_count = static_cast<uint32_t>(parent_count);
        return true;
    }

    // Queues a node once for counting, parsing it first for the generation and time the queue
    // orders by.
    void queue_for_indegree(uint32_t n) {
        if (m_nodes[n].in_indegree_queue)
            return;
        m_nodes[n].in_indegree_queue = true;
        parse(n);
        m_indegree_queue.push({m_nodes[n].generation, m_nodes[n].time, m_order++, n});
    }

    // Counts, for every commit down to the lowest generation seen so far, how many of its children lie
    // above it: a commit is ready once all of them have been taken.
    void compute_indegrees() {
        // Stops at the first node below m_min_generation; such nodes stay queued until expand
        // lowers the bound.
        while (!m_indegree_queue.empty() && m_indegree_queue.top().generation >= m_min_generation) {
            uint32_t n = m_indegree_queue.top().node;
            m_indegree_queue.pop();
            if (!parse(n))
                continue;
            for (uint32_t k = 0; k < m_nodes[n].parent_count; ++k) {
                uint32_t p = m_parents[m_nodes[n].first_parent + k];
                // The first child to count a parent sets it to 2 (1 for itself plus that child);
                // each further child adds one.
                m_nodes[p].indegree = m_nodes[p].indegree ? m_nodes[p].indegree + 1 : 2;
                queue_for_indegree(p);
            }
        }
    }

    // Ready order is newest time first; m_order, shared by both queues, breaks ties in queuing
    // order.
    void ready(uint32_t n) { m_ready.push({m_nodes[n].time, m_order++, n}); }

    void expand(uint32_t n) {
        for (uint32_t k = 0; k < m_nodes[n].parent_count; ++k) {
            uint32_t p = m_parents[m_nodes[n].first_parent + k];
            if (!parse(p))
                continue;
            // A parent below the counted generations needs its children counted before its
            // indegree can be trusted.
            if (m_nodes[p].generation < m_min_generation) {
                m_min_generation = m_nodes[p].generation;
                compute_indegrees();
            }
            // At 1 every counted child has been taken.
            if (--m_nodes[p].indegree == 1)
                ready(p);
        }
    }

    git_repository* m_repo;
    HistoryWalkStats& m_stats;
    git_odb* m_odb = nullptr;
    std::optional<CommitGraph> m_graph;
    std::vector<Node> m_nodes;
    std::vector<uint32_t> m_parents;
    OidIndex m_by_id;
    std::vector<uint32_t> m_by_position;
    std::priority_queue<Pending> m_indegree_queue;
    std::priority_queue<Ready> m_ready;
    uint32_t m_min_generation = k_infinity;
    uint64_t m_order = 0;
};

} // namespace

// No graph for shallow clones or grafts, or when core.commitGraph is false; an unreadable config
// leaves the graph in use.
std::optional<CommitGraph> open_commit_graph(git_repository* repo) {
    // git reads no commit-graph where history is rewritten by grafts or cut short by a shallow clone.
    std::string common = git_repository_commondir(repo);
    struct stat st;
    if (::stat((common + "shallow").c_str(), &st) == 0 || ::stat((common + "info/grafts").c_str(), &st) == 0)
        return std::nullopt;
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) == 0) {
        GitPtr<git_config> config(raw);
        int enabled = 1;
        if (git_config_get_bool(&enabled, config.get(), "core.commitGraph") == 0 && !enabled)
            return std::nullopt;
    }
    // Clears any error left by a missing config key or a failed snapshot.
    git_error_clear();
    return CommitGraph::open(common + "objects");
}

std::vector<git_oid> date_order_walk(git_repository* repo, const std::vector<git_oid>& tips, size_t limit,
                                     HistoryWalkStats* stats) {
    HistoryWalkStats local;
    Walk walk(repo, stats ? *stats : local);
    return walk.run(tips, limit);
}

} // namespace gc

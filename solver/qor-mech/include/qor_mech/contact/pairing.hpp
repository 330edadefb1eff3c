// Segment-to-segment pairing of contact surfaces (undeformed geometry, small
// sliding).
//
// Each slave facet is integrated with slave_rule (cut at the corners of its
// candidate master facets); every rule point is projected onto the candidates
// and kept on the closest one whose closest point is a foot of the normal
// (tangential offset <= 1e-6 h_m + 1e-12 L), not deeper than h_m / 2 and not
// beyond the search distance D. Its weight c = phi_k w J t (phi the slave test
// functions) goes to each slave node k not on the master surface: the
// node's covered area, normal sum, gap sum and gap operator (+c N_j on slave
// nodes, -c N_m on master nodes). A node covered on more than 1e-6 of its full
// tributary area gets a Pairing: the averaged unit normal, the initial gap
// (closed to 0 when 0 < gap0 <= adjust_to_touch), tangents, the gap operator
// divided by the area, and the penalty penalty x E x A / h_s, h_s the mean size
// of the slave facets on the node (local, so that graded meshes keep their
// penalty stiff where they are fine).
//
// Candidates: master facets whose box widened by max(D, h_m / 2) overlaps the
// slave facet's box and that share no node with it, in master order, found
// through a uniform grid of the widened boxes (the same list as testing every
// master facet). The slave facets are searched on worker threads and each
// node's sums added in facet order by one worker: the pairings are the same
// bits for any worker count.
//
// Search: a point is projected only onto candidates that can win. Each master
// facet has a box that holds its whole surface (its nodes' box grown by what
// its quadratic terms can add) and a limit max(D, h_m / 2) + 1e-6 h_m + tol_L
// beyond which no projection is accepted; a candidate whose box lies farther
// from the point than its limit, than the best distance so far, or exactly as
// far and later in master order, is skipped. The facet that took the previous
// point of the slave facet is tried first, then the rest by their boxes'
// distance from the slave facet's points, until that exceeds the best
// distance. The winner is the exhaustive search's.
//
// Errors: "the contact search distance must be positive", "the friction
// coefficient must be zero or positive", "no facet set named '{}'", "contact
// surface '{}' or '{}' is empty", "contact surfaces must be facet sets (edges
// in 2D, faces in 3D)", "a facet of '{}' is not on a cell", "no part of a slave
// surface lies over its master surface: check the contact sets and the search
// distance".
#pragma once

#include "qor_mech/elasticity.hpp"
#include "qor_mech/types.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qor_mech::friction {

struct ContactPair {
    std::string slave;
    std::string master;
    double mu = 0.0;
};

struct ContactOptions {
    std::optional<double> search{};
    std::size_t steps = 1;
    double penalty = 10.0;
    double tol = 1e-6;
    std::size_t max_augmentations = 40;
    double adjust_to_touch = 0.0;
};

using Row = std::vector<std::pair<std::size_t, double>>;  // (dof, coefficient)

struct Pairing {
    std::vector<std::pair<std::uint32_t, double>> entries;  // (node, weight), ascending node
    std::size_t pair = 0;
    std::uint32_t node = 0;
    Vec3 normal{}, t1{}, t2{};
    double gap0 = 0.0;
    double area = 0.0;
    double size = 0.0;  // mean size of the slave facets on the node
    double penalty = 0.0;
    double mu = 0.0;

    // (node k dim + c, w direction_c) for every entry and c < dim.
    static Row row(const std::vector<std::pair<std::uint32_t, double>>& entries, unsigned dim, const Vec3& direction);
};

struct PairingResult {
    std::vector<Pairing> pairings;
    double mean_master_size = 0.0;
};

// How the projections are searched, for tests: exhaustive projects every rule
// point onto every candidate in master order (the definition above, which the
// pruned search gives bit for bit); threads is the worker count (0: the
// process's).
struct PairingSearch {
    bool exhaustive = false;
    unsigned threads = 0;
};

std::variant<PairingResult, std::string> pair_surfaces(const ElasticityProblem& problem,
                                                       const std::vector<ContactPair>& pairs,
                                                       const ContactOptions& options, const PairingSearch& how = {});

// The candidate master facets of each slave box (min, max), in master order:
// those whose box overlaps it (closed intervals) — by a uniform grid, and by
// testing every master box when brute is set (for tests).
std::vector<std::vector<std::size_t>> box_candidates(const std::vector<std::array<Vec3, 2>>& masters,
                                                     const std::vector<std::array<Vec3, 2>>& slaves, bool brute);

}  // namespace qor_mech::friction

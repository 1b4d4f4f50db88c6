"""quennet._from_graph.compute_exact: exact W1 with hop distances searched
in the graph, straight through its binding, against POT's network simplex
on the same cost matrices (edge by edge, within 1e-9), closed forms, the
residual-shell bound it may never exceed, every edge order and thread
count, and its input checks."""

from __future__ import annotations

import math
import os
import subprocess
import sys
import textwrap

import networkx as nx
import numpy as np
import pytest

from graphs import (
    BOUNDARY_DEGREES,
    PLACES,
    chung_lu,
    degree_boundary_graph,
    disconnected_pieces,
    erdos_renyi,
    grid,
    hop_distances,
    lazy_walk_measures,
    preferential_attachment,
    query_edges,
    random_edges,
    symmetric_adjacency,
    two_step_walks,
)
from quennet import _from_graph

ot = pytest.importorskip("ot")


FAR = 1e6  # the cost POT is given for pairs in different components


def pot_w1(edges, measures, distances):
    """W1 by POT's network simplex on the dense cost matrix of each edge;
    inf when the optimum must move mass between components."""
    indptr, indices, values = measures
    # Nodes at a finite distance share a component: label each by the first.
    component = np.argmax(np.isfinite(distances), axis=1)
    finite = np.where(np.isinf(distances), FAR, distances)
    out = []
    for x, y in edges.tolist():
        sx, sy = slice(indptr[x], indptr[x + 1]), slice(indptr[y], indptr[y + 1])
        a, b = np.maximum(values[sx], 0.0), np.maximum(values[sy], 0.0)
        b = b * (a.sum() / b.sum())
        labels = np.union1d(component[indices[sx]], component[indices[sy]])
        moved = [np.sum(a[component[indices[sx]] == c]) - np.sum(b[component[indices[sy]] == c]) for c in labels]
        if max(abs(m) for m in moved) > 1e-9:
            out.append(math.inf)
            continue
        cost = finite[np.ix_(indices[sx], indices[sy])]
        out.append(ot.emd2(a, b, cost))
    return np.array(out)


def exact(edges, measures, adjacency, **kwargs):
    return _from_graph.compute_exact(edges, *measures, *adjacency, **kwargs)


# The ways to the distances with lengths: searches that meet halfway per
# edge, rows of every distance, and every node's ball (for edges whose ends
# have fewer than 64 neighbours; the others searched).
WAYS = {"searched": dict(distance_rows=False), "rows": dict(distance_rows=True),
        "balls": dict(node_balls=True, distance_rows=False)}


def heavy_tailed(rng):
    return 600, chung_lu(600, 2.1, 3.0, int(rng.integers(1 << 30)))


def stars(rng):
    g = nx.disjoint_union(nx.star_graph(70), nx.star_graph(9))
    g.add_edges_from([(0, 80), (80, 81), (81, 71), (5, 6)])
    return g.number_of_nodes(), np.array(g.edges(), dtype=np.int64)


FAMILIES = {f.__name__: f for f in (erdos_renyi, preferential_attachment, grid, heavy_tailed, disconnected_pieces,
                                     stars)}


def normalised_rows(n, rng):
    """Rows naming any nodes, some twice, with zeros and tiny negatives,
    each of total mass one (transport needs equal totals)."""
    lengths = rng.integers(1, 8, n)
    indptr = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    indices = rng.integers(0, n, indptr[-1])
    values = rng.choice([0.0, 0.1, 0.25, 0.5, 1.0], indptr[-1]) * rng.random(indptr[-1])
    values[rng.random(indptr[-1]) < 0.05] = -1e-13
    for v in range(n):
        row = slice(indptr[v], indptr[v + 1])
        positive = np.maximum(values[row], 0.0)
        if positive.sum() == 0:
            values[indptr[v]] = 1.0
            positive = np.maximum(values[row], 0.0)
        values[row] = np.where(values[row] > 0, values[row] / positive.sum(), values[row])
    return indptr, indices, values


MEASURES = {
    "lazy walk, idle 0.5": lambda n, edges, rng: lazy_walk_measures(n, edges, 0.5),
    "lazy walk, idle 0": lambda n, edges, rng: lazy_walk_measures(n, edges, 0.0),
    "lazy walk, random idle": lambda n, edges, rng: lazy_walk_measures(n, edges, rng.random(n)),
    "two-step walk": lambda n, edges, rng: two_step_walks(n, edges),
    "arbitrary rows": lambda n, edges, rng: normalised_rows(n, rng),
}


@pytest.mark.parametrize("kind", list(MEASURES))
@pytest.mark.parametrize("family", list(FAMILIES))
def test_equal_to_network_simplex(family, kind):
    rng = np.random.default_rng(sum(map(ord, family + kind)))
    n, edges = FAMILIES[family](rng)
    distances = hop_distances(n, edges)
    adjacency = symmetric_adjacency(n, edges)
    measures = MEASURES[kind](n, edges, rng)
    queried = rng.permutation(query_edges(n, edges, distances, rng, kind))
    expected = pot_w1(queried, measures, distances)
    results = [exact(queried, measures, adjacency, num_threads=threads) for threads in (1, 2, 7)]
    np.testing.assert_allclose(results[0]["w1"], expected, rtol=0, atol=1e-9)
    hops = distances[queried[:, 0], queried[:, 1]]
    np.testing.assert_array_equal(results[0]["curvatures"], 1.0 - results[0]["w1"] / hops)
    for other in results[1:]:
        np.testing.assert_array_equal(other["w1"], results[0]["w1"])
    # One edge per call, and all reversed, give the same values.
    single = np.array([exact(e[None, :], measures, adjacency)["w1"][0] for e in queried[:80]])
    np.testing.assert_array_equal(single, results[0]["w1"][:80])
    backwards = exact(queried[::-1].copy(), measures, adjacency)["w1"]
    np.testing.assert_array_equal(backwards[::-1], results[0]["w1"])


@pytest.mark.parametrize("family", ["erdos_renyi", "preferential_attachment", "grid", "heavy_tailed"])
def test_never_above_the_residual_shell_bound(family):
    rng = np.random.default_rng(3)
    n, edges = FAMILIES[family](rng)
    adjacency = symmetric_adjacency(n, edges)
    measures = lazy_walk_measures(n, edges, rng.random(n) * 0.8)
    w1 = exact(edges, measures, adjacency)["w1"]
    for l_shell, mode in ((2, "local-max"), (1, "global-diam"), (3, "local-max")):
        bound = _from_graph.compute_residual_shell(edges, *measures, *adjacency, l_shell=l_shell, rbar_mode=mode)
        assert np.all(w1 <= bound["w1_upper_bounds"] + 1e-12)


def curvature_of(graph, alpha, edge):
    n = graph.number_of_nodes()
    edges = np.array(graph.edges(), dtype=np.int64)
    result = exact(np.array([edge]), lazy_walk_measures(n, edges, alpha), symmetric_adjacency(n, edges))
    return result["curvatures"][0]


@pytest.mark.parametrize(
    "graph, alpha, edge, kappa",
    [
        # K_n: the only mass to move is alpha - (1 - alpha)/(n - 1), one hop.
        (nx.complete_graph(6), 0.5, (0, 1), 1 - (0.5 - 0.5 / 5)),
        (nx.complete_graph(6), 0.0, (2, 4), 1 - 1 / 5),
        (nx.complete_graph(2), 0.5, (0, 1), 1.0),
        # A cycle of six or more: curvature zero, lazy or not.
        (nx.cycle_graph(8), 0.0, (3, 4), 0.0),
        (nx.cycle_graph(9), 0.5, (0, 8), 0.0),
        # A star of k leaves, idle 1/2: the other leaves' mass goes two hops.
        (nx.star_graph(12), 0.5, (0, 5), 1 / 12),
        (nx.star_graph(12), 0.0, (0, 5), 0.0),
        # The square grid away from its border, walks without idle mass.
        (nx.convert_node_labels_to_integers(nx.grid_2d_graph(7, 7)), 0.0, (24, 25), 0.0),
        # A path's middle edge, idle 1/2: 1/4 at one hop, 1/4 at three.
        (nx.path_graph(4), 0.5, (1, 2), 0.0),
    ],
    ids=["K6 lazy", "K6", "K2", "C8", "C9 lazy", "star lazy", "star", "grid", "path"],
)
def test_closed_forms(graph, alpha, edge, kappa):
    assert curvature_of(graph, alpha, edge) == pytest.approx(kappa, abs=1e-12)




@pytest.mark.parametrize("distances", ["hops", "real lengths", "real lengths, rows", "real lengths, balls"])
@pytest.mark.parametrize("degree", BOUNDARY_DEGREES)
@pytest.mark.parametrize("where", PLACES)
def test_degrees_across_word_boundaries_in_every_order(degree, where, distances):
    """With lengths the same degrees cross the searches' hub degree (64)
    and the balls' size (128); or the distances come from rows; or from
    every node's ball, whose ends' degrees (below 64, or not) and hubs
    (searched in order of length from 64 neighbours on) cross them too."""
    way = {"hops": {}, "real lengths": WAYS["searched"], "real lengths, rows": WAYS["rows"],
           "real lengths, balls": WAYS["balls"]}[distances]
    seed = degree * 10 + PLACES.index(where)
    rng = np.random.default_rng(seed)
    n, edges = degree_boundary_graph(degree, where, seed)
    measures = lazy_walk_measures(n, edges, 0.5)
    if distances == "hops":
        adjacency = symmetric_adjacency(n, edges)
        matrix = hop_distances(n, edges)
    else:
        indptr, indices, lengths, matrix = weighted(n, edges, rng, rng.uniform(0.1, 3.0, len(edges)))
        adjacency = (indptr, indices, lengths)
    ordered = edges[np.lexsort((edges[:, 1], edges[:, 0]))]
    reference = exact(ordered, measures, adjacency, num_threads=1, **way)["w1"]
    sample = rng.choice(len(ordered), min(len(ordered), 60), replace=False)
    np.testing.assert_allclose(reference[sample], pot_w1(ordered[sample], measures, matrix), rtol=0, atol=1e-9)
    flip = rng.random(len(ordered)) < 0.5
    shuffle = rng.permutation(len(ordered))
    queried = np.where(flip[:, None], ordered[:, ::-1], ordered)[shuffle]
    for threads in (1, 2):
        np.testing.assert_array_equal(exact(queried, measures, adjacency, num_threads=threads, **way)["w1"],
                                      reference[shuffle])
    np.testing.assert_array_equal(exact(ordered[::-1].copy(), measures, adjacency, **way)["w1"], reference[::-1])
    for k in sample[:20]:
        assert exact(queried[k][None, :], measures, adjacency, **way)["w1"][0] == reference[shuffle[k]]


def hub_among_neighbours(hub_degree: int, big_degree: int, seed: int, shared: int = 20) -> tuple[int, np.ndarray]:
    """Hub 0 whose neighbours are mostly not leaves: each leads on to one to
    three nodes of a pool, some to each other, a few are leaves, and one,
    node 1, is a second hub with big_degree neighbours (leaves, pool nodes
    and `shared` of 0's neighbours). The pairs around an edge at 0 then lie
    0 to 3 hops apart in every pattern."""
    rng = np.random.default_rng(seed)
    pool = 120
    first = 2 + pool  # 0's own neighbours besides 1
    mine = np.arange(first, first + hub_degree - 1)
    pairs = [(0, 1)] + [(0, int(u)) for u in mine]
    for u in mine[: len(mine) * 9 // 10]:  # the rest stay leaves
        for w in rng.choice(pool, rng.integers(1, 4), replace=False):
            pairs.append((int(u), 2 + int(w)))
    for u, w in rng.choice(mine, (len(mine) // 8, 2)):
        pairs.append((int(u), int(w)))
    pairs += [(2 + int(a), 2 + int(b)) for a, b in rng.integers(0, pool, (pool, 2))]
    extra = first + len(mine)
    common = rng.choice(mine, min(len(mine), shared), replace=False)
    pairs += [(1, int(u)) for u in common] + [(1, 2 + int(w)) for w in rng.choice(pool, 10, replace=False)]
    pairs += [(1, v) for v in range(extra, extra + max(big_degree - 31, 0))]
    n = extra + max(big_degree - 31, 0)
    edges = {(min(u, v), max(u, v)) for u, v in pairs if u != v}
    return n, np.array(sorted(edges), dtype=np.int64)


@pytest.mark.parametrize(("hub_degree", "big_degree"), [(255, 40), (300, 40), (700, 1100)])
@pytest.mark.parametrize("idle", [0.5, 0.0, "random"])
def test_a_hub_whose_neighbours_lead_on(hub_degree, big_degree, idle):
    # At node 0 the kernel reads each row's distances to the few columns off
    # the search's words, as one key per row: every pattern of 0 to 3 hops
    # must come out as the matrix gives it.
    check_hub_edges(hub_degree, big_degree, idle)


@pytest.mark.parametrize("shared", [19, 20, 21, 26, 27, 28, 29, 51, 52, 53])
def test_hub_keys_across_column_groups(shared):
    # The keys are built 32 columns at a time, a group of a few columns bit
    # by bit and a larger one turned round as a bit matrix. The edge (0, 1)
    # has shared + 12 columns: groups of 31 to 33, of 32 and 6 to 9, and of
    # 63 to 65, over rows that end inside a word.
    check_hub_edges(330, 40, 0.5, shared)


def hub_mostly_through_its_ends(seed: int) -> tuple[int, np.ndarray]:
    """Hub 0 with 3,000 neighbours besides node 1, which has 200 of its own
    (a set Q). Most of 0's neighbours lead on to one or two nodes of a pool
    P, each node of P to a few of Q, a few lead to Q directly, and two of
    them are hubs joined to a hundred of 0's neighbours and fifty of Q:
    across the edge (0, 1), most pairs are three hops apart, as the ways
    through 0 and through 1 are, many others two hops through one of the
    two hubs, and the rest nearer in patterns that differ by row."""
    rng = np.random.default_rng(seed)
    rows, pool, q = 3000, 300, 200
    mine = np.arange(2, 2 + rows)
    p_nodes = np.arange(2 + rows, 2 + rows + pool)
    q_nodes = np.arange(2 + rows + pool, 2 + rows + pool + q)
    pairs = [(0, 1)] + [(0, int(u)) for u in mine] + [(1, int(v)) for v in q_nodes]
    for u in mine[: rows * 9 // 10]:
        for w in rng.choice(p_nodes, rng.integers(1, 3), replace=False):
            pairs.append((int(u), int(w)))
    for w in p_nodes:
        for v in rng.choice(q_nodes, rng.integers(1, 4), replace=False):
            pairs.append((int(w), int(v)))
    for u, v in zip(rng.choice(mine, 100), rng.choice(q_nodes, 100)):
        pairs.append((int(u), int(v)))
    for hub in mine[-2:]:
        pairs += [(int(hub), int(u)) for u in rng.choice(mine[:-2], 100, replace=False)]
        pairs += [(int(hub), int(v)) for v in rng.choice(q_nodes, 50, replace=False)]
    edges = {(min(u, v), max(u, v)) for u, v in pairs}
    return 2 + rows + pool + q, np.array(sorted(edges), dtype=np.int64)


@pytest.mark.parametrize("idle", [0.5, 0.0, "random"])
def test_a_hub_table_mostly_at_its_ends_ways(idle):
    # Where few pairs of a large hub table are nearer than the ways through
    # the edge's ends and the hubs among the rows, the kernel solves it on a
    # network through them with only those pairs listed; flows are
    # rerouted through them as the phases go.
    check_hub_edges(0, 0, idle, graph=hub_mostly_through_its_ends)


def check_hub_edges(hub_degree, big_degree, idle, shared=20, graph=None):
    seed = hub_degree + big_degree + 1000 * shared + (7 if idle == "random" else int(10 * idle))
    rng = np.random.default_rng(seed)
    n, edges = graph(seed) if graph else hub_among_neighbours(hub_degree, big_degree, seed, shared)
    measures = lazy_walk_measures(n, edges, rng.random(n) if idle == "random" else idle)
    adjacency = symmetric_adjacency(n, edges)
    at_hub = edges[(edges[:, 0] <= 1) | (edges[:, 1] <= 1)]
    others = edges[(edges[:, 0] > 1) & (edges[:, 1] > 1)]
    queried = np.concatenate([at_hub, others[rng.choice(len(others), 40, replace=False)]])
    flip = rng.random(len(queried)) < 0.5
    queried = rng.permutation(np.where(flip[:, None], queried[:, ::-1], queried))
    order = np.argsort(np.minimum(queried[:, 0], queried[:, 1]), kind="stable")
    grouped = queried[order]
    reference = exact(grouped, measures, adjacency, num_threads=1)["w1"]
    np.testing.assert_allclose(reference, pot_w1(grouped, measures, hop_distances(n, edges)), rtol=0, atol=1e-9)
    # Shuffled, on two threads, backwards, one per call: the same bits.
    for threads in (1, 2):
        np.testing.assert_array_equal(exact(queried, measures, adjacency, num_threads=threads)["w1"][order],
                                      reference)
    np.testing.assert_array_equal(exact(grouped[::-1].copy(), measures, adjacency)["w1"], reference[::-1])
    for k in rng.choice(len(grouped), 25, replace=False):
        assert exact(grouped[k][None, :], measures, adjacency)["w1"][0] == reference[k]


def matched_sides(k: int, hub_rows: int, seed: int) -> tuple[int, np.ndarray]:
    """Across the edge (0, 1): k neighbours u_i of 0 and k neighbours v_i
    of 1, u_i joined to v_i and to a few other v_j, so that no two of
    the v_i (the transport's columns) nor of the u_i cost the same; and
    hub_rows more neighbours of 0, each joined to a few of the v_j (with
    256 or more rows, the rows are grouped by their distances)."""
    rng = np.random.default_rng(seed)
    u = np.arange(2, 2 + k)
    v = np.arange(2 + k, 2 + 2 * k)
    more = np.arange(2 + 2 * k, 2 + 2 * k + hub_rows)
    pairs = [(0, 1)] + [(0, int(a)) for a in u] + [(1, int(b)) for b in v] + [(0, int(a)) for a in more]
    pairs += [(int(a), int(b)) for a, b in zip(u, v)]
    pairs += [(int(u[i]), int(v[j])) for i, j in rng.integers(0, k, (k // 4, 2))]
    for a in more:
        pairs += [(int(a), int(b)) for b in rng.choice(v, rng.integers(1, 4), replace=False)]
    edges = {(min(a, b), max(a, b)) for a, b in pairs if a != b}
    return 2 + 2 * k + hub_rows, np.array(sorted(edges), dtype=np.int64)


def uneven_walks(n, edges, rng):
    """Lazy walks with random idle masses and neighbours weighted at
    random: first-fit plans leave more to reroute than with equal masses."""
    indptr, indices, values = lazy_walk_measures(n, edges, rng.random(n))
    values = values * rng.uniform(0.05, 1.0, len(values))
    totals = np.add.reduceat(values, indptr[:-1])
    return indptr, indices, values / np.repeat(totals, np.diff(indptr))


@pytest.mark.parametrize("hub_rows", [0, 100, 400])
@pytest.mark.parametrize("k", [61, 62, 63, 64, 65, 125, 126, 127, 128, 129])
def test_transport_tables_across_word_boundaries(k, hub_rows):
    # The solver keeps each row's tight columns, each level's columns, each
    # column's tight rows and each row's columns with a flow as sets of
    # 64-bit words: tables of k + 1 or k + 2 distinct rows and columns,
    # either side of 64 and 128, with uneven masses so that the flows are
    # rerouted along alternating paths.
    seed = 7 * k + hub_rows
    rng = np.random.default_rng(seed)
    n, edges = matched_sides(k, hub_rows, seed)
    measures = uneven_walks(n, edges, rng)
    adjacency = symmetric_adjacency(n, edges)
    near = edges[(edges[:, 0] <= 1) | (edges[:, 1] <= 1)]
    queried = np.concatenate([near[:1], near[rng.choice(len(near), 30, replace=False)]])
    reference = exact(queried, measures, adjacency, num_threads=1)["w1"]
    np.testing.assert_allclose(reference, pot_w1(queried, measures, hop_distances(n, edges)), rtol=0, atol=1e-9)
    flipped = queried[:, ::-1].copy()
    for threads in (1, 2):
        np.testing.assert_array_equal(exact(flipped, measures, adjacency, num_threads=threads)["w1"], reference)
    assert exact(queried[:1], measures, adjacency)["w1"][0] == reference[0]


def hub_naming_leaves(rng):
    """Hub 0 (degree 300; neighbours 1 to 300, every tenth with three
    leaves of its own, and a ring through them), an edge on its own
    (400, 401), and rows that name the leaves: node 0's its neighbours, its
    neighbours' leaves and itself; a neighbour's its leaves, 0 and itself;
    the rest a lazy walk."""
    ring = [(i, i % 300 + 1) for i in range(1, 301)]
    leaves = [(i, 301 + 3 * (i // 10 - 1) + k) for i in range(10, 301, 10) for k in range(3)]
    edges = np.array([(0, i) for i in range(1, 301)] + ring + leaves + [(400, 401)], dtype=np.int64)
    n = 402
    indptr, indices, values = lazy_walk_measures(n, edges, 0.5)
    rows = [list(zip(indices[indptr[v]:indptr[v + 1]], values[indptr[v]:indptr[v + 1]])) for v in range(n)]
    named = [v for _, v in leaves]
    rows[0] = [(v, rng.random()) for v in list(range(301)) + named]
    for i, leaf in leaves:
        rows[i].append((leaf, 0.3))
    for v in range(n):
        total = sum(m for _, m in rows[v])
        rows[v] = [(u, m / total) for u, m in rows[v]]
    indptr = np.concatenate([[0], np.cumsum([len(r) for r in rows])]).astype(np.int64)
    indices = np.array([u for r in rows for u, _ in r], dtype=np.int64)
    values = np.array([m for r in rows for _, m in r])
    return n, edges, (indptr, indices, values)


@pytest.mark.parametrize("distances", ["hops", "real lengths"])
def test_runs_of_edges_at_a_hub_whose_row_names_other_leaves(distances):
    # Consecutive edges at a hub share its side of the transport; an edge
    # on its own between them, repeated, flipped, must leave it as it was.
    rng = np.random.default_rng(5)
    n, edges, measures = hub_naming_leaves(rng)
    if distances == "hops":
        adjacency, matrix = symmetric_adjacency(n, edges), hop_distances(n, edges)
    else:
        indptr, indices, lengths, matrix = weighted(n, edges, rng)
        adjacency = (indptr, indices, lengths)
    at_hub = np.array([(0, i) for i in range(1, 301)], dtype=np.int64)
    queried = np.concatenate([at_hub[:150], [[400, 401], [401, 400]], at_hub[150:], at_hub[::7, ::-1],
                              edges[300:330], [[400, 401]]])
    result = exact(queried, measures, adjacency, num_threads=1)["w1"]
    np.testing.assert_allclose(result, pot_w1(queried, measures, matrix), rtol=0, atol=1e-9)
    for k in range(0, len(queried), 9):
        assert exact(queried[k][None, :], measures, adjacency)["w1"][0] == result[k]
    np.testing.assert_array_equal(exact(queried, measures, adjacency, num_threads=2)["w1"], result)


def test_a_hub_with_ten_thousand_leaves():
    # The leaves travel as one class: edge (hub, leaf) is W1 = 2 (k - 1) / (2k).
    k = 10_000
    g = nx.star_graph(k)
    n, edges = g.number_of_nodes(), np.array(g.edges(), dtype=np.int64)
    result = exact(edges, lazy_walk_measures(n, edges, 0.5), symmetric_adjacency(n, edges), num_threads=2)
    np.testing.assert_allclose(result["w1"], (k - 1) / k, rtol=0, atol=1e-12)


def test_masses_that_can_only_cross_components_cost_infinity():
    # Edge (0, 1) of a triangle; y's measure puts mass on a node elsewhere.
    edges = np.array([[0, 1], [1, 2], [0, 2], [3, 4]])
    indptr = np.array([0, 2, 4, 5, 6, 7])
    indices = np.array([0, 1, 1, 4, 2, 3, 4])
    values = np.array([0.5, 0.5, 0.5, 0.5, 1.0, 1.0, 1.0])
    result = _from_graph.compute_exact(np.array([[0, 1]]), indptr, indices, values, *symmetric_adjacency(5, edges))
    assert result["w1"][0] == math.inf and result["curvatures"][0] == -math.inf


TRIANGLE_EDGES = np.array([[0, 1], [1, 2], [0, 2], [2, 3]])
TRIANGLE_MEASURES = lazy_walk_measures(4, TRIANGLE_EDGES, 0.5)
TRIANGLE_ADJACENCY = symmetric_adjacency(4, TRIANGLE_EDGES)

REJECTED = [
    ("edges 1-D", dict(edges=np.array([0, 1])), "edges must have shape (num_edges, 2)"),
    ("measure_values 2-D", dict(measure_values=np.ones((2, 6))), "measure_values must be a 1-D array"),
    ("adjacency_indices 0-D", dict(adjacency_indices=np.int64(3)), "adjacency_indices must be a 1-D array"),
    ("lengths differ", dict(measure_values=TRIANGLE_MEASURES[2][:-1]),
     "measure_indices and measure_values must have same length"),
    ("tol NaN", dict(tol=math.nan), "tol must be non-negative"),
    ("asymmetric", dict(adjacency_indptr=np.array([0, 2, 4, 5, 6]), adjacency_indices=np.array([1, 2, 0, 2, 1, 2])),
     "adjacency must be symmetric (every edge in both rows)"),
    ("measures for another node count", dict(measure_indptr=TRIANGLE_MEASURES[0][:-1]),
     "measure_indptr and adjacency_indptr must have the same length"),
    ("mass below -tol", dict(measure_values=np.where(np.arange(12) == 3, -1.0, TRIANGLE_MEASURES[2])),
     "measure_values must be finite and non-negative"),
    ("edge out of range", dict(edges=np.array([[0, 4]])), "edges contains an out-of-range node index"),
    ("loop edge", dict(edges=np.array([[1, 1]])), "edges must join two distinct nodes of one connected component"),
    ("unequal masses", dict(measure_values=np.where(np.arange(12) == 0, 0.6, TRIANGLE_MEASURES[2])),
     "the measures at the two ends of an edge must have the same total mass"),
]


@pytest.mark.parametrize("over, message", [c[1:] for c in REJECTED], ids=[c[0] for c in REJECTED])
def test_rejected_inputs(over, message):
    args = dict(edges=TRIANGLE_EDGES, measure_indptr=TRIANGLE_MEASURES[0], measure_indices=TRIANGLE_MEASURES[1],
                measure_values=TRIANGLE_MEASURES[2], adjacency_indptr=TRIANGLE_ADJACENCY[0],
                adjacency_indices=TRIANGLE_ADJACENCY[1])
    args.update(over)
    with pytest.raises(ValueError) as info:
        _from_graph.compute_exact(**args)
    assert str(info.value) == message


def test_result_keys_and_inputs_unchanged():
    arrays = [TRIANGLE_EDGES.copy(), *[a.copy() for a in TRIANGLE_MEASURES], *[a.copy() for a in TRIANGLE_ADJACENCY]]
    copies = [a.copy() for a in arrays]
    result = _from_graph.compute_exact(*arrays, num_threads=2)
    assert list(result) == ["w1", "curvatures", "edge_time_seconds", "elapsed_seconds", "sum_edge_time_seconds",
                            "num_threads"]
    for a, c in zip(arrays, copies):
        np.testing.assert_array_equal(a, c)


@pytest.mark.parametrize("a, b", [(0.953, 0.565), (0.172, 0.883), (0.5, 0.5), (0.0, 0.0), (1.0, 0.2)])
def test_an_edge_on_its_own(a, b):
    # Each end is the other's leaf: W1 = |a - (1 - b)|, one hop.
    edges = np.array([[0, 1]])
    indptr, indices, values = np.array([0, 2, 4]), np.array([0, 1, 1, 0]), np.array([a, 1 - a, b, 1 - b])
    for e in ([[0, 1]], [[1, 0]]):
        w1 = _from_graph.compute_exact(np.array(e), indptr, indices, values, *symmetric_adjacency(2, edges))["w1"]
        assert w1[0] == pytest.approx(abs(a - (1 - b)), abs=1e-15)


def weighted(n, edges, rng, lengths=None):
    """The symmetric adjacency with random lengths (by default quarters, so
    a few ties), and the shortest-path lengths between all nodes."""
    from scipy.sparse import csr_matrix
    from scipy.sparse.csgraph import shortest_path

    lengths = rng.integers(1, 13, len(edges)) / 4.0 if lengths is None else lengths
    a = csr_matrix((np.concatenate([lengths, lengths]), (np.concatenate([edges[:, 0], edges[:, 1]]),
                                                         np.concatenate([edges[:, 1], edges[:, 0]]))), shape=(n, n))
    a.sort_indices()
    return (a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data.copy(),
            shortest_path(a, method="D", directed=False))


def exp_walk(indptr, indices, lengths, alpha):
    """Idle mass alpha, the rest in proportion to exp(-length^2)."""
    out_ptr, out_idx, out_val = [0], [], []
    for v in range(len(indptr) - 1):
        row, w = indices[indptr[v]:indptr[v + 1]], np.exp(-lengths[indptr[v]:indptr[v + 1]] ** 2)
        if len(row) == 0:
            out_idx.append(v)
            out_val.append(1.0)
        else:
            out_idx += [v] + row.tolist()
            out_val += [alpha] + ((1 - alpha) * w / w.sum()).tolist()
        out_ptr.append(len(out_idx))
    return np.array(out_ptr), np.array(out_idx, dtype=np.int64), np.array(out_val)


WEIGHTED_MEASURES = {
    "lazy walk, idle 0.5": lambda n, edges, a, rng: lazy_walk_measures(n, edges, 0.5),
    "lazy walk, random idle": lambda n, edges, a, rng: lazy_walk_measures(n, edges, rng.random(n)),
    "exp(-length^2) walk": lambda n, edges, a, rng: exp_walk(*a, 0.5),
    "arbitrary rows": lambda n, edges, a, rng: normalised_rows(n, rng),
}


@pytest.mark.parametrize("way", list(WAYS))
@pytest.mark.parametrize("kind", list(WEIGHTED_MEASURES))
@pytest.mark.parametrize("family", list(FAMILIES))
def test_lengths_equal_to_network_simplex(family, kind, way):
    rng = np.random.default_rng(sum(map(ord, family + kind)) + 1)
    n, edges = FAMILIES[family](rng)
    indptr, indices, lengths, distances = weighted(n, edges, rng)
    measures = WEIGHTED_MEASURES[kind](n, edges, (indptr, indices, lengths), rng)
    queried = rng.permutation(query_edges(n, edges, distances, rng, kind))
    expected = pot_w1(queried, measures, distances)
    results = [_from_graph.compute_exact(queried, *measures, indptr, indices, lengths, num_threads=threads,
                                         **WAYS[way]) for threads in (1, 2, 7)]
    np.testing.assert_allclose(results[0]["w1"], expected, rtol=1e-12, atol=1e-9)
    np.testing.assert_array_equal(results[0]["curvatures"],
                                  1.0 - results[0]["w1"] / distances[queried[:, 0], queried[:, 1]])
    for other in results[1:]:
        np.testing.assert_array_equal(other["w1"], results[0]["w1"])
    single = [_from_graph.compute_exact(e[None, :], *measures, indptr, indices, lengths, **WAYS[way])["w1"][0]
              for e in queried[:60]]
    np.testing.assert_array_equal(single, results[0]["w1"][:60])


LARGER_GRAPHS = {
    # Balls that grow fast: searches from both sides must meet halfway.
    "random": lambda rng: (1500, random_edges(1500, 8 / 1500, rng)),
    # Balls that grow slowly: the short searches suffice.
    "grid": lambda rng: (2500, np.array(nx.convert_node_labels_to_integers(nx.grid_2d_graph(50, 50)).edges(),
                                        dtype=np.int64)),
    "heavy-tailed": lambda rng: (1500, chung_lu(1500, 2.1, 6.0, int(rng.integers(1 << 30)))),
}


@pytest.mark.parametrize("way", ["searched", "balls"])
@pytest.mark.parametrize("real", [False, True], ids=["quarter lengths", "real lengths"])
@pytest.mark.parametrize("family", list(LARGER_GRAPHS))
def test_lengths_on_graphs_larger_than_the_searches(family, real, way):
    rng = np.random.default_rng(len(family) + real)
    n, edges = LARGER_GRAPHS[family](rng)
    lengths = rng.uniform(0.1, 3.0, len(edges)) if real else None
    indptr, indices, lengths, distances = weighted(n, edges, rng, lengths)
    measures = lazy_walk_measures(n, edges, 0.5)
    sample = edges[rng.choice(len(edges), 120, replace=False)]
    flip = rng.random(len(sample)) < 0.5
    queried = np.where(flip[:, None], sample[:, ::-1], sample)
    result = _from_graph.compute_exact(queried, *measures, indptr, indices, lengths, num_threads=2, **WAYS[way])
    np.testing.assert_allclose(result["w1"], pot_w1(queried, measures, distances), rtol=1e-12, atol=1e-9)
    np.testing.assert_allclose(result["curvatures"], 1.0 - result["w1"] / distances[queried[:, 0], queried[:, 1]],
                               rtol=0, atol=1e-12)
    # The same bits one edge per call, in the other orientation.
    for k in range(0, len(queried), 12):
        assert _from_graph.compute_exact(queried[k, ::-1][None, :].copy(), *measures, indptr, indices,
                                         lengths, **WAYS[way])["w1"][0] == result["w1"][k]


def check_runs_in_every_order(ordered, measures, adjacency, distances, rng, every, way=None):
    """Edges in runs at one end: W1 against POT, then the same bits
    shuffled and flipped on 1, 2 and 7 threads, and one edge per call."""
    way = WAYS[way] if way else {}
    runs = exact(ordered, measures, adjacency, num_threads=1, **way)["w1"]
    np.testing.assert_allclose(runs, pot_w1(ordered, measures, distances), rtol=1e-12, atol=1e-9)
    shuffle = rng.permutation(len(ordered))
    flip = rng.random(len(ordered)) < 0.5
    queried = np.where(flip[:, None], ordered[:, ::-1], ordered)[shuffle]
    for threads in (1, 2, 7):
        w1 = exact(queried, measures, adjacency, num_threads=threads, **way)["w1"]
        np.testing.assert_array_equal(w1, runs[shuffle])
    for k in range(0, len(ordered), every):
        assert exact(ordered[k, ::-1][None, :].copy(), measures, adjacency, **way)["w1"][0] == runs[k]


@pytest.mark.parametrize("way", list(WAYS))
@pytest.mark.parametrize("family", list(LARGER_GRAPHS))
def test_lengths_in_runs_of_edges_at_one_end(family, way):
    """Edges grouped by their end of lower id, as the front gives them: what
    the searches keep of that end's side from edge to edge, or the rows
    the workers share, give the bits of each edge on its own, shuffled and
    flipped."""
    rng = np.random.default_rng(17 + len(family))
    n, edges = LARGER_GRAPHS[family](rng)
    indptr, indices, lengths, distances = weighted(n, edges, rng, rng.uniform(0.1, 3.0, len(edges)))
    measures = lazy_walk_measures(n, edges, 0.5)
    ordered = np.sort(edges, axis=1)
    ordered = ordered[np.lexsort((ordered[:, 1], ordered[:, 0]))][:400]
    check_runs_in_every_order(ordered, measures, (indptr, indices, lengths), distances, rng, every=25, way=way)


def short_edged_clusters(rng, block=300, blocks=4):
    """Dense blocks of short edges (more nodes than a ball holds) joined by
    long bridges, as a few iterations of Ricci flow leave communities: an
    edge inside a block has its pairs proven by the balls, a pair across a
    bridge mostly not (a few of them searched from their rows, a bridge's
    many of them searched per edge)."""
    n = block * blocks
    pairs = []
    for b in range(blocks):
        nodes = np.arange(b * block, (b + 1) * block)
        pairs.append(nodes[rng.integers(0, block, (block * 8, 2))])
    pairs.append(rng.integers(0, n, (n // 3, 2)))
    edges = np.concatenate(pairs)
    edges = np.unique(np.sort(edges[edges[:, 0] != edges[:, 1]], axis=1), axis=0)
    same = edges[:, 0] // block == edges[:, 1] // block
    lengths = np.where(same, rng.uniform(0.1, 0.4, len(edges)), rng.uniform(2.0, 4.0, len(edges)))
    return n, edges, lengths, same


@pytest.mark.parametrize("block, blocks", [(300, 4), (900, 2)],
                         ids=["blocks within the wide balls", "blocks wider than the wide balls"])
@pytest.mark.parametrize("way", ["balls", "searched"])
def test_lengths_between_clusters_of_short_edges(way, block, blocks):
    rng = np.random.default_rng(23)
    n, edges, lengths, same = short_edged_clusters(rng, block, blocks)
    indptr, indices, lengths, distances = weighted(n, edges, rng, lengths)
    measures = exp_walk(indptr, indices, lengths, 0.5)
    chosen = np.concatenate([edges[same][rng.choice(int(same.sum()), 120, replace=False)],
                             edges[~same][rng.choice(int((~same).sum()), 60, replace=False)]])
    ordered = chosen[np.lexsort((chosen[:, 1], chosen[:, 0]))]
    check_runs_in_every_order(ordered, measures, (indptr, indices, lengths), distances, rng, every=9, way=way)


def walk_with_holes(n, edges, rng):
    """The lazy walk with a tenth of each row's entries at zero, the rest
    scaled back to one: rows and columns of no mass inside large tables."""
    indptr, indices, values = lazy_walk_measures(n, edges, 0.5)
    values = np.where(rng.random(len(values)) < 0.1, 0.0, values)
    for v in range(n):
        row = slice(indptr[v], indptr[v + 1])
        if values[row].sum() == 0:
            values[indptr[v]] = 1.0
        values[row] = values[row] / values[row].sum()
    return indptr, indices, values


HUB_TABLE_MEASURES = {
    "lazy walk, idle 0.5": lambda n, edges, a, rng: lazy_walk_measures(n, edges, 0.5),
    "lazy walk, idle 0": lambda n, edges, a, rng: lazy_walk_measures(n, edges, 0.0),
    "walk with holes": lambda n, edges, a, rng: walk_with_holes(n, edges, rng),
    "exp(-length^2) walk": lambda n, edges, a, rng: exp_walk(*a, 0.5),
}


@pytest.mark.parametrize("kind", list(HUB_TABLE_MEASURES))
@pytest.mark.parametrize("real", [False, True], ids=["quarter lengths", "real lengths"])
def test_lengths_on_tables_between_hubs(real, kind):
    """Edges at hubs of hundreds of neighbours, whose tables of real costs
    (16,384 pairs and more) the simplex takes: quarter lengths tie many
    costs (degenerate pivots), idle mass 0 and holes leave rows and
    columns of no mass, and exp(-length^2) masses span nine orders of
    magnitude."""
    rng = np.random.default_rng(41 + 2 * real + len(kind))
    n = 2000
    edges = chung_lu(n, 2.1, 8.0, int(rng.integers(1 << 30)))
    lengths = rng.uniform(0.1, 3.0, len(edges)) if real else None
    indptr, indices, lengths, distances = weighted(n, edges, rng, lengths)
    measures = HUB_TABLE_MEASURES[kind](n, edges, (indptr, indices, lengths), rng)
    degree = np.diff(indptr)
    large = edges[(degree[edges[:, 0]] + 1) * (degree[edges[:, 1]] + 1) >= 1 << 14]
    assert len(large) > 150
    ordered = np.sort(large[rng.choice(len(large), 100, replace=False)], axis=1)
    ordered = ordered[np.lexsort((ordered[:, 1], ordered[:, 0]))]
    check_runs_in_every_order(ordered, measures, (indptr, indices, lengths), distances, rng, every=10,
                              way="searched")


@pytest.mark.parametrize("skew", [4e-10, -4e-10])
def test_hub_tables_whose_totals_differ_by_rounding(skew):
    """Rows of thousands may sum to one only within rounding (the checks
    allow 1e-9): odd nodes' rows scaled by 1 + skew give every edge between
    an odd and an even node more mass on one side, either side by the
    orientation. W1 moves by at most the difference times the largest
    cost."""
    rng = np.random.default_rng(23)
    n = 2000
    edges = chung_lu(n, 2.1, 8.0, 7)
    indptr, indices, lengths, distances = weighted(n, edges, rng, rng.uniform(0.1, 3.0, len(edges)))
    mptr, midx, mval = lazy_walk_measures(n, edges, 0.5)
    owner = np.repeat(np.arange(n), np.diff(mptr))
    mval = np.where(owner % 2 == 1, mval * (1 + skew), mval)
    degree = np.diff(indptr)
    large = edges[((degree[edges[:, 0]] + 1) * (degree[edges[:, 1]] + 1) >= 1 << 14)
                  & (edges[:, 0] % 2 != edges[:, 1] % 2)][:40]
    assert len(large) == 40
    w1 = _from_graph.compute_exact(large, mptr, midx, mval, indptr, indices, lengths, num_threads=2)["w1"]
    np.testing.assert_allclose(w1, pot_w1(large, (mptr, midx, mval), distances), rtol=0,
                               atol=abs(skew) * distances[np.isfinite(distances)].max() + 1e-12)
    np.testing.assert_array_equal(_from_graph.compute_exact(large[:, ::-1].copy(), mptr, midx, mval, indptr,
                                                            indices, lengths, num_threads=1)["w1"], w1)


def test_searches_beyond_what_is_kept_of_them():
    """Thickets: a few nodes each hold 700 leaves on edges of length 0.001,
    so a search from next to them settles the whole thicket before any
    column (more nodes than are kept of a search), and a row's search is
    kept, lengthened and read again from edge to edge, in every order."""
    rng = np.random.default_rng(5)
    n, edges = 600, random_edges(600, 6 / 600, rng)
    lengths = rng.uniform(0.5, 3.0, len(edges))
    thickets = rng.choice(n, 6, replace=False)
    leaves = np.arange(n, n + 700 * len(thickets))
    edges = np.concatenate([edges, np.column_stack([np.repeat(thickets, 700), leaves])])
    lengths = np.concatenate([lengths, np.full(len(leaves), 0.001)])
    n += len(leaves)
    indptr, indices, lengths, distances = weighted(n, edges, rng, lengths)
    measures = lazy_walk_measures(n, edges, 0.5)
    # The edges within two hops of a thicket, but not to its leaves.
    near = np.zeros(n, dtype=bool)
    near[thickets] = True
    for _ in range(2):
        near[edges[near[edges].any(axis=1)].ravel()] = True
    queried = edges[near[edges].all(axis=1) & (edges < 600).all(axis=1)]
    queried = np.where(rng.random(len(queried))[:, None] < 0.5, queried[:, ::-1], queried)
    expected = pot_w1(queried, measures, distances)
    for order in (np.arange(len(queried)), np.arange(len(queried))[::-1], rng.permutation(len(queried))):
        for threads in (1, 2):
            result = _from_graph.compute_exact(queried[order], *measures, indptr, indices, lengths,
                                               num_threads=threads, distance_rows=False)
            np.testing.assert_allclose(result["w1"], expected[order], rtol=1e-12, atol=1e-9)
            if threads == 1 and order[0] == 0:
                first = result["w1"]
            np.testing.assert_array_equal(result["w1"], first[order])
    for k in range(0, len(queried), 7):
        assert _from_graph.compute_exact(queried[k][None, :], *measures, indptr, indices, lengths,
                                         distance_rows=False)["w1"][0] == first[k]


def test_a_search_through_a_thicket_of_a_million_distances():
    """x (0) and three nodes r beside it, y (1) and h (2) beyond: h holds
    300,000 leaves at length 1e-6, x 600 (so the balls around x's side
    stay in x's thicket). The search from h settles all of h's thicket
    before any way to x's side, more nodes times x's positions than the
    searches keep per node. Every way between the sides goes through x and
    y, so the costs add per side: W1 by hand."""
    from scipy.sparse import csr_matrix

    x, y, h, r, q = 0, 1, 2, [3, 4, 5], 6
    x_leaves = np.arange(7, 607)
    h_leaves = np.arange(607, 607 + 300_000)
    n = int(h_leaves[-1]) + 1
    edges = np.array([[x, y], [y, h]] + [[x, v] for v in r] + [[v, q] for v in r])
    lengths = np.array([1.0, 1.0] + [1.0] * 3 + [5.0] * 3)
    edges = np.concatenate([edges, np.column_stack([np.full(len(x_leaves), x), x_leaves]),
                            np.column_stack([np.full(len(h_leaves), h), h_leaves])])
    lengths = np.concatenate([lengths, np.full(len(x_leaves) + len(h_leaves), 1e-6)])
    a = csr_matrix((np.concatenate([lengths, lengths]), (np.concatenate([edges[:, 0], edges[:, 1]]),
                                                         np.concatenate([edges[:, 1], edges[:, 0]]))), shape=(n, n))
    a.sort_indices()
    adjacency = (a.indptr.astype(np.int64), a.indices.astype(np.int64), a.data.copy())
    # Each node's measure on itself, but x's and y's.
    rows = {x: {x: 0.4, r[0]: 0.2, r[1]: 0.2, r[2]: 0.2}, y: {h: 0.5, y: 0.5}}
    indptr, indices, values = [0], [], []
    for v in range(n):
        row = rows.get(v, {v: 1.0})
        indices += list(row)
        values += list(row.values())
        indptr.append(len(indices))
    measures = (np.array(indptr, dtype=np.int64), np.array(indices, dtype=np.int64), np.array(values))
    # Through x and y: x's side at 0 (x) and 1 (r); y's at 1 (y) and 2 (h).
    # Then x's mass onto r[0] alone: 0.4 at 1, 0.2 at 2 from each other r.
    queried = np.array([[x, y], [x, r[0]], [y, x], [r[0], x]], dtype=np.int64)
    expected = [0.6 * 1 + 0.5 * 1 + 0.5 * 2, 0.4 + 0.2 * 2 * 2, 2.1, 1.2]
    for threads in (1, 2):
        result = _from_graph.compute_exact(queried, *measures, *adjacency, num_threads=threads, distance_rows=False)
        np.testing.assert_allclose(result["w1"], expected, rtol=0, atol=1e-12)
    for k in range(len(queried)):
        w1 = _from_graph.compute_exact(queried[k][None, :], *measures, *adjacency, distance_rows=False)["w1"][0]
        assert abs(w1 - expected[k]) <= 1e-12


@pytest.mark.parametrize("way", list(WAYS))
def test_lengths_below_the_rounding_of_distances(way):
    """Edges of length 1e-17 add nothing to a distance of order one: nodes
    reached over them tie with the node before, so the searches' queues
    take keys equal to the last one taken (and ties go by node)."""
    rng = np.random.default_rng(31)
    n = 400
    edges = random_edges(n, 6 / n, rng)
    lengths = np.where(rng.random(len(edges)) < 0.15, 1e-17, rng.uniform(0.5, 2.0, len(edges)))
    indptr, indices, lengths, distances = weighted(n, edges, rng, lengths)
    measures = lazy_walk_measures(n, edges, 0.5)
    ordered = np.sort(edges, axis=1)
    ordered = ordered[np.lexsort((ordered[:, 1], ordered[:, 0]))]
    check_runs_in_every_order(ordered, measures, (indptr, indices, lengths), distances, rng, every=15, way=way)


def test_rows_asked_for_where_they_do_not_fit():
    """Rows of 8,193 nodes would take more than 512 MiB: refused when asked
    for, searched otherwise (on a path of lengths 0.5, W1 is the area
    between the two walks' distribution functions)."""
    n = 8193
    path = np.column_stack([np.arange(n - 1), np.arange(1, n)]).astype(np.int64)
    indptr, indices = symmetric_adjacency(n, path)
    lengths = np.full(len(indices), 0.5)
    measures = lazy_walk_measures(n, path, 0.5)
    with pytest.raises(ValueError, match="^distance_rows: the graph's rows would take more than 512 MiB$"):
        _from_graph.compute_exact(path[:3], *measures, indptr, indices, lengths, distance_rows=True)
    w1 = _from_graph.compute_exact(path[:3], *measures, indptr, indices, lengths)["w1"]
    np.testing.assert_allclose(w1, [0.25, 0.5, 0.5], rtol=0, atol=1e-15)
    # Hop counts keep no rows: the wish is moot.
    hops = _from_graph.compute_exact(path[:3], *measures, indptr, indices, distance_rows=True)["w1"]
    np.testing.assert_array_equal(hops, [0.5, 1.0, 1.0])


@pytest.mark.parametrize("n, rows_memory, message", [
    (8193, 8193 * 8193 * 8, None),
    (100, 100 * 100 * 8, None),
    (100, 100 * 100 * 8 - 1, "^distance_rows: the graph's rows would take more than 79999 bytes$"),
    (100, 1 << 10, "^distance_rows: the graph's rows would take more than 1024 bytes$"),
    (100, 0, "^distance_rows: the graph's rows would take more than 0 MiB$"),
    (100, -1, "^rows_memory must be at least 0, not -1$"),
])
def test_rows_within_the_memory_given(n, rows_memory, message):
    """rows_memory bounds the rows, beyond the 8,192 nodes of the default
    too: rows asked for are kept where n x n doubles fit it and refused
    where they do not; left to the kernel, they are not kept there (the
    same W1: the area between the walks' distribution functions on a path
    of lengths 0.5)."""
    path = np.column_stack([np.arange(n - 1), np.arange(1, n)]).astype(np.int64)
    indptr, indices = symmetric_adjacency(n, path)
    lengths = np.full(len(indices), 0.5)
    measures = lazy_walk_measures(n, path, 0.5)
    edges = np.array([[0, 1], [n - 2, n - 1], [n // 2, n // 2 - 1]], dtype=np.int64)
    expected = [0.25, 0.25, 0.5]
    if message is None:
        w1 = _from_graph.compute_exact(edges, *measures, indptr, indices, lengths, distance_rows=True,
                                       rows_memory=rows_memory)["w1"]
        np.testing.assert_allclose(w1, expected, rtol=0, atol=1e-15)
        return
    with pytest.raises(ValueError, match=message):
        _from_graph.compute_exact(edges, *measures, indptr, indices, lengths, distance_rows=True,
                                  rows_memory=rows_memory)
    if rows_memory >= 0:
        w1 = _from_graph.compute_exact(edges, *measures, indptr, indices, lengths, rows_memory=rows_memory)["w1"]
        np.testing.assert_allclose(w1, expected, rtol=0, atol=1e-15)


def test_unit_lengths_give_the_hop_values():
    rng = np.random.default_rng(2)
    n, edges = preferential_attachment(rng)
    adjacency = symmetric_adjacency(n, edges)
    measures = lazy_walk_measures(n, edges, 0.5)
    hops = exact(edges, measures, adjacency)["w1"]
    ones = _from_graph.compute_exact(edges, *measures, *adjacency, np.ones(len(adjacency[1])))["w1"]
    np.testing.assert_allclose(ones, hops, rtol=0, atol=1e-12)


@pytest.mark.parametrize(
    "lengths, message",
    [
        (np.ones((2, 4)), "adjacency_lengths must be a 1-D array"),
        (np.ones(3), "adjacency_lengths and adjacency_indices must have the same length"),
        (np.array([1.0, 1.0, 0.0, 1.0]), "adjacency_lengths must be finite and positive"),
        (np.array([1.0, np.nan, 1.0, 1.0]), "adjacency_lengths must be finite and positive"),
        (np.array([1.0, 2.0, 1.0, 1.0]), "adjacency_lengths must be the same in both rows of an edge"),
    ],
)
def test_lengths_rejected(lengths, message):
    # The path 0 - 1 - 2.
    path = np.array([[0, 1], [1, 2]])
    with pytest.raises(ValueError) as info:
        _from_graph.compute_exact(path, *lazy_walk_measures(3, path, 0.5), *symmetric_adjacency(3, path), lengths)
    assert str(info.value) == message


@pytest.mark.skipif(os.environ.get("QUENNET_SANITIZED") == "1",
                    reason="AddressSanitizer reports a failed allocation instead of throwing bad_alloc")
def test_an_edge_without_memory_is_named_in_the_memory_error():
    """Under an address-space limit that leaves the inputs but not the
    transport between two hubs of 4,000 neighbours, the call ends with a
    MemoryError naming the edge and its ends' degrees (not a bare
    bad_alloc), and the same edge gets its W1 once the memory is there."""
    script = textwrap.dedent("""
        import resource, sys
        import numpy as np
        import quennet
        from quennet import _from_graph
        from quennet._graph import as_simple_graph
        rng = np.random.default_rng(0)
        k = 4000
        hub_x = np.stack([np.zeros(k, np.int64), np.arange(2, 2 + k)], axis=1)
        hub_y = np.stack([np.ones(k, np.int64), np.arange(2 + k, 2 + 2 * k)], axis=1)
        edges = np.concatenate([[[0, 1]], hub_x, hub_y, rng.integers(2, 2 + 2 * k, (6 * k, 2))])
        adjacency = as_simple_graph(edges, None, 2 + 2 * k).adjacency.int64
        measures = quennet.lazy_walk_measures(edges, 0.5)
        size = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status")
                    if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + (4 << 20), resource.RLIM_INFINITY))
        try:
            _from_graph.compute_exact(np.array([[0, 1]]), *measures, *adjacency, num_threads=1)
        except MemoryError as error:
            print(error)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(_from_graph.compute_exact(np.array([[0, 1]]), *measures, *adjacency, num_threads=1)["w1"][0] > 0)
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "not enough memory for the edge (0, 1), between nodes of 4001 and 4001 neighbours",
        "True"]

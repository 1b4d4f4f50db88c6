"""Transport plans and potentials against POT, and BORF rewiring against a
loop that computes everything afresh after every change."""

from __future__ import annotations

import networkx as nx
import numpy as np
import pytest

import quennet

ot = pytest.importorskip("ot")


def hub_beside_a_clique() -> nx.Graph:
    g = nx.star_graph(70)
    g.add_edges_from(nx.complete_graph(range(71, 78)).edges())
    g.add_edges_from([(0, 71), (3, 72), (5, 6)])
    return g


GRAPHS = {
    "karate club": nx.karate_club_graph,
    "grid (ties everywhere)": lambda: nx.convert_node_labels_to_integers(nx.grid_2d_graph(6, 6)),
    "hub beside a clique": hub_beside_a_clique,
}


@pytest.mark.parametrize("alpha", [0.0, 0.5])
@pytest.mark.parametrize("name", list(GRAPHS))
def test_plans_are_optimal_and_their_potentials_prove_it(name, alpha):
    graph = GRAPHS[name]()
    plans = quennet.transport_plans(graph, alpha=alpha)
    dist = dict(nx.all_pairs_shortest_path_length(graph))
    nodes = plans.nodes
    kernel = quennet.curvature(graph, "exact", alpha=alpha).w1
    np.testing.assert_allclose(plans.w1, kernel, rtol=0, atol=1e-12)
    for i, (x, y) in enumerate(plans.edges.tolist()):
        mx = {x: alpha} if alpha else {}
        my = {y: alpha} if alpha else {}
        for v in graph[nodes[x]]:
            mx[nodes.index(v)] = (1 - alpha) / graph.degree(nodes[x])
        for v in graph[nodes[y]]:
            my[nodes.index(v)] = (1 - alpha) / graph.degree(nodes[y])
        rows, cols = sorted(mx), sorted(my)
        cost = np.array([[dist[nodes[r]][nodes[c]] for c in cols] for r in rows], dtype=float)
        want = ot.emd2([mx[r] for r in rows], [my[c] for c in cols], cost)
        assert plans.w1[i] == pytest.approx(want, abs=1e-12)
        part = slice(plans.plan_indptr[i], plans.plan_indptr[i + 1])
        sources, targets, mass = plans.plan_sources[part], plans.plan_targets[part], plans.plan_mass[part]
        # Feasible: the marginals are the walks.
        for side, measure in ((sources, mx), (targets, my)):
            moved = {v: float(mass[side == v].sum()) for v in measure}
            assert all(abs(moved[v] - measure[v]) < 1e-12 for v in measure)
        np.testing.assert_array_equal(plans.plan_distance[part],
                                      [dist[nodes[s]][nodes[t]] for s, t in zip(sources, targets, strict=True)])
        assert float(np.sum(mass * plans.plan_distance[part])) == pytest.approx(plans.w1[i], abs=1e-12)
        # The potentials: feasible for every pair, tight on the plan, closing the gap.
        at = slice(plans.potential_indptr[i], plans.potential_indptr[i + 1])
        pot_nodes, values = plans.potential_nodes[at], plans.potential_values[at]
        k = plans.source_counts[i]
        a = dict(zip(pot_nodes[:k].tolist(), values[:k].tolist(), strict=True))
        b = dict(zip(pot_nodes[k:].tolist(), values[k:].tolist(), strict=True))
        assert all(a[r] + b[c] <= dist[nodes[r]][nodes[c]] + 1e-9 for r in rows for c in cols)
        assert all(abs(a[s] + b[t] - d) < 1e-9 for s, t, d in zip(sources.tolist(), targets.tolist(),
                                                                   plans.plan_distance[part].tolist(), strict=True))
        gap = sum(a[r] * mx[r] for r in rows) + sum(b[c] * my[c] for c in cols)
        assert gap == pytest.approx(plans.w1[i], abs=1e-9)


def test_plans_of_chosen_edges_by_label():
    graph = nx.relabel_nodes(nx.karate_club_graph(), lambda v: f"m{v}")
    plans = quennet.transport_plans(graph, [("m0", "m1"), ("m33", "m32")])
    assert plans.edge_labels() == [("m0", "m1"), ("m33", "m32")] and len(plans.w1) == 2
    with pytest.raises(ValueError, match=r"^\('m0', 'm9'\) is not an edge of the graph$"):
        quennet.transport_plans(graph, [("m0", "m9")])


def reference_borf(graph: nx.Graph, batches: int, add: int, remove: int):
    """BORF with every curvature and plan computed afresh, on the graph as
    each batch finds it (a batch reads one set of curvatures and plans)."""
    order = [tuple(e) for e in graph.edges()]
    g = nx.Graph(graph)
    nodes = list(graph)
    index = {v: i for i, v in enumerate(nodes)}

    def as_array():
        return np.array([[index[u], index[v]] for u, v in order], dtype=np.int64)

    for _ in range(batches):
        kappa = quennet.curvature(as_array(), "exact", alpha=0.0, num_nodes=len(nodes)).curvatures
        low = [order[i] for i in np.argsort(kappa, kind="stable")[:add]]
        high = [order[i] for i in np.argsort(-kappa, kind="stable")[:remove]]
        start = nx.Graph()
        start.add_nodes_from(nodes)
        start.add_edges_from(order)
        for u, v in low:
            plan = quennet.transport_plans(start, [(u, v)], alpha=0.0)
            terms = plan.plan_mass * plan.plan_distance
            if len(terms) and terms.max() > 0:
                best = int(np.argmax(terms))
                p, q = nodes[plan.plan_sources[best]], nodes[plan.plan_targets[best]]
                if p != q and not g.has_edge(p, q):
                    g.add_edge(p, q)
                    order.append((p, q))
        for u, v in high:
            if (u, v) in order:
                order.remove((u, v))
                g.remove_edge(u, v)
    return order


@pytest.mark.parametrize("name", list(GRAPHS))
def test_borf_equal_to_the_loop_recomputed_from_scratch(name):
    graph = GRAPHS[name]()
    result = quennet.rewire(graph, "borf", batches=3, add=6, remove=4)
    assert result.edge_labels() == reference_borf(graph, 3, 6, 4)
    assert result.iterations == 3 and len(result.removed) == 12
    fresh = quennet.curvature(result.edges, "exact", alpha=0.0, num_nodes=len(result.nodes)).curvatures
    np.testing.assert_array_equal(result.curvatures, fresh)

"""Ricci flow and its communities (quennet.ricci_flow, quennet.communities).

1. Quality against planted labels (adjusted Rand index, scikit-learn):
   a stochastic block model of 4 blocks of 250 nodes (p_in 0.1, p_out
   0.005); LFR graphs (networkx.LFR_benchmark_graph, n = 1,000, tau1 = 3,
   tau2 = 1.5, mean degree 20, largest degree 50, communities of 20 to 100
   nodes, mixing 0.1, 0.2 and 0.3, five seeds each) against networkx's
   Louvain (seeded) on the same graphs; Zachary's karate club against its
   two clubs. Flow: 20 iterations, the defaults.
2. Speed of the flow itself: 20 iterations against 21 calls of
   curvature(..., "exact", length=..., walk="exp") on the same lengths,
   2 threads, on an LFR-like graph (benchmarks/graphs.py) of 5,000 nodes
   (1,000 with --quick); and the modularity curve over every distinct
   cutoff of a graph of 10^6 edges.
3. Scale (only when asked, --sections 3): the flow, 20 iterations, on an
   LFR-like graph of 10^5 nodes and about 10^6 edges (mean degree 20,
   mixing 0.2), 2 threads, with its communities, the peak resident memory
   and the adjusted Rand index against the planted communities.

    python benchmarks/bench_flow.py --quick          # a few minutes
    python benchmarks/bench_flow.py                  # sections 1 and 2
    python benchmarks/bench_flow.py --sections 3     # about an hour
"""

from __future__ import annotations

import argparse
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import networkx as nx
import numpy as np
from sklearn.metrics import adjusted_rand_score

import quennet
from graphs import lfr_like
from run import measured_call


def labels_of(found: quennet.Communities, nodes) -> np.ndarray:
    mapping = found.as_dict()
    return np.array([mapping[v] for v in nodes])


def flow_communities(g: nx.Graph, threads: int = 2) -> tuple[np.ndarray, quennet.Communities, float]:
    started = time.perf_counter()
    flow = quennet.ricci_flow(g, 20, num_threads=threads)
    found = quennet.communities(flow)
    return labels_of(found, list(g)), found, time.perf_counter() - started


def louvain(g: nx.Graph, seed: int) -> np.ndarray:
    parts = nx.community.louvain_communities(g, seed=seed)
    label = {v: i for i, part in enumerate(parts) for v in part}
    return np.array([label[v] for v in g])


def lfr_graph(mixing: float, seed: int) -> nx.Graph | None:
    """networkx's LFR graph, or None where its generator gives up."""
    try:
        return nx.LFR_benchmark_graph(1000, 3, 1.5, mixing, average_degree=20, max_degree=50, min_community=20,
                                      max_community=100, seed=seed)
    except nx.ExceededMaxIterations:
        return None


def section_quality(quick: bool) -> None:
    print("\n1. Quality: adjusted Rand index against the planted communities (flow: 20 iterations, 2 threads)")
    sizes = [250] * 4
    p = np.full((4, 4), 0.005) + np.eye(4) * (0.1 - 0.005)
    g = nx.stochastic_block_model(sizes, p.tolist(), seed=1)
    truth = np.array([g.nodes[v]["block"] for v in g])
    labels, found, seconds = flow_communities(g)
    ari, other = adjusted_rand_score(truth, labels), adjusted_rand_score(truth, louvain(g, 1))
    print(f"   SBM 4 x 250 (p_in 0.1, p_out 0.005): {g.number_of_edges()} edges, ARI {ari:.3f}, "
          f"{found.num_communities} communities, modularity {found.modularity:.3f}, {seconds:.1f} s; Louvain ARI "
          f"{other:.3f}")
    karate = nx.karate_club_graph()
    clubs = np.array([karate.nodes[v]["club"] == "Officer" for v in karate], dtype=int)
    labels, found, _ = flow_communities(karate)
    ari, other = adjusted_rand_score(clubs, labels), adjusted_rand_score(clubs, louvain(karate, 1))
    print(f"   karate club: ARI {ari:.3f} against the two clubs ({found.num_communities} communities, modularity "
          f"{found.modularity:.3f}); Louvain {other:.3f}")
    print("   LFR n = 1,000 (tau1 3, tau2 1.5, mean degree 20, largest 50, communities 20 to 100)")
    print(f"   {'mixing':>6} {'seed':>4} {'edges':>6} {'flow ARI':>9} {'Louvain ARI':>12} {'communities':>12} "
          f"{'planted':>8} {'flow s':>7}")
    for mixing in (0.1, 0.2, 0.3):
        flow_scores, louvain_scores = [], []
        seed = 0
        while len(flow_scores) < (2 if quick else 5) and seed < 40:
            seed += 1
            g = lfr_graph(mixing, seed)
            if g is None:
                continue
            g.remove_edges_from(nx.selfloop_edges(g))
            planted = {v: i for i, part in enumerate({frozenset(g.nodes[v]["community"]) for v in g})
                       for v in part}
            truth = np.array([planted[v] for v in g])
            labels, found, seconds = flow_communities(g)
            a, b = adjusted_rand_score(truth, labels), adjusted_rand_score(truth, louvain(g, seed))
            flow_scores.append(a)
            louvain_scores.append(b)
            print(f"   {mixing:6.1f} {seed:4d} {g.number_of_edges():6d} {a:9.3f} {b:12.3f} "
                  f"{found.num_communities:12d} {len(set(planted.values())):8d} {seconds:7.1f}")
        print(f"   {mixing:6.1f} mean {'':6} {np.mean(flow_scores):9.3f} {np.mean(louvain_scores):12.3f}   "
              f"(flow - Louvain {np.mean(flow_scores) - np.mean(louvain_scores):+.3f})")
        sys.stdout.flush()


def section_speed(quick: bool) -> None:
    n = 1000 if quick else 5000
    print(f"\n2. Speed, 2 threads: an LFR-like graph of {n} nodes (mean degree 20, mixing 0.2)")
    n, edges, _ = lfr_like(n, 20, 0.2, 7)
    flow, seconds, peak, _ = measured_call(lambda: quennet.ricci_flow(edges, 20, num_nodes=n, num_threads=2,
                                                                      delta=0, keep_history=True))
    started = time.perf_counter()
    for lengths in flow.length_history:
        quennet.curvature(edges, "exact", length=lengths, walk="exp", num_nodes=n, num_threads=2)
    calls = time.perf_counter() - started
    print(f"   {len(edges)} edges: flow (20 iterations) {seconds:.1f} s, 21 curvature calls on its lengths "
          f"{calls:.1f} s: ratio {seconds / calls:.3f}; {seconds / 21 / len(edges) * 1e6:.1f} us per edge and "
          f"iteration; peak RSS {peak:.0f} MB")
    rng = np.random.default_rng(3)
    m = 10**6
    big_n = 100_000
    big = rng.integers(0, big_n, (m, 2))
    big = big[big[:, 0] != big[:, 1]]
    lengths = rng.random(len(big))
    from quennet import _from_graph

    best = min(measured_call(lambda: _from_graph.modularity_curve(big, lengths, big_n))[1] for _ in range(3))
    start = time.perf_counter()
    found = quennet.communities(big, length=lengths, num_nodes=big_n)
    whole = time.perf_counter() - start
    print(f"   modularity curve over {len(big)} edges ({len(found.curve.cutoffs)} distinct cutoffs): {best:.2f} s "
          f"(best of 3); communities() from the edge array, curve and partition: {whole:.2f} s")


def section_scale() -> None:
    print("\n3. Scale, 2 threads: LFR-like, 10^5 nodes, mean degree 20, mixing 0.2, 20 iterations")
    n, edges, planted = lfr_like(100_000, 20, 0.2, 11)
    started = time.perf_counter()
    flow, seconds, peak, extra = measured_call(lambda: quennet.ricci_flow(edges, 20, num_nodes=n, num_threads=2,
                                                                          progress=True))
    found = quennet.communities(flow)
    total = time.perf_counter() - started
    print(f"   {len(edges)} edges: flow {seconds:.0f} s ({seconds / 60:.1f} min; per iteration "
          f"{', '.join(f'{s:.0f}' for s in flow.seconds)} s), {flow.iterations} iterations, converged "
          f"{flow.converged}; peak RSS {peak:.0f} MB ({extra:.0f} MB above the start)")
    print(f"   communities: {found.num_communities} (planted {len(np.unique(planted))}), modularity "
          f"{found.modularity:.3f}, ARI {adjusted_rand_score(planted, found.labels):.3f}; all {total:.0f} s")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--sections", type=int, nargs="*", default=[1, 2])
    args = parser.parse_args()
    if 1 in args.sections:
        section_quality(args.quick)
    if 2 in args.sections:
        section_speed(args.quick)
    if 3 in args.sections:
        section_scale()
    return 0


if __name__ == "__main__":
    sys.exit(main())

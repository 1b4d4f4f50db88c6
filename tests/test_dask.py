"""Graph stores and the Dask runs over them: the same bits as one process,
whatever the blocks and workers, through lost workers and interrupted runs;
bad stores and unfinished outputs named as such."""

import json
import os
import shutil
import subprocess
import sys
import warnings

import networkx as nx
import numpy as np
import pytest

import quennet
from graphs import chung_lu
from quennet import dask as qdask
from quennet.store import StoreError, open_graph, save_graph

distributed = pytest.importorskip("distributed")


@pytest.fixture(scope="module")
def graph():
    """A heavy-tailed graph (hubs of hundreds of neighbours touching leaves),
    a second component, string labels, weights and lengths."""
    edges = chung_lu(700, 2.2, 4.0, seed=3)
    G = nx.Graph()
    G.add_edges_from((f"v{u}", f"v{v}") for u, v in edges)
    G.add_edges_from([("p0", "p1"), ("p1", "p2")])
    rng = np.random.default_rng(7)
    for u, v in G.edges:
        G.edges[u, v]["w"] = float(rng.uniform(0.2, 3.0))
        G.edges[u, v]["len"] = float(rng.uniform(0.5, 1.5))
    assert max(d for _, d in G.degree) > 129
    return G


@pytest.fixture(scope="module")
def store(graph, tmp_path_factory):
    return save_graph(graph, tmp_path_factory.mktemp("store") / "g", weight="w", length="len")


@pytest.fixture(scope="module")
def client():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           dashboard_address=None)
    with cluster, distributed.Client(cluster) as c:
        yield c


CASES = [("exact", {}), ("exact", {"length": True}), ("exact", {"length": True, "walk": "uniform"}),
         ("exact", {"weight": True}), ("residual-shell", {}), ("residual-shell", {"l_shell": 3, "alpha": 0.2}),
         ("fast-algo1", {}), ("forman", {}), ("forman", {"weight": True}), ("augmented-forman", {}),
         ("balanced-forman", {}), ("lly", {"length": True})]


def in_graph_terms(options):
    """The same options for the networkx graph: its attribute names."""
    return {k: {"length": "len", "weight": "w"}.get(k, v) if v is True else v for k, v in options.items()}


@pytest.mark.parametrize(("method", "options"), CASES)
def test_curvature_on_a_cluster_is_one_process_bit_for_bit(graph, store, client, tmp_path, method, options):
    expected = quennet.curvature(graph, method, **in_graph_terms(options))
    # The store itself as a graph, in this process.
    here = quennet.curvature(store, method, **options)
    assert np.array_equal(here.curvatures, expected.curvatures)
    for blocks in (1, 3, 17):
        out = qdask.curvature(store, method, client=client, output=tmp_path / str(blocks), blocks=blocks, **options)
        assert np.array_equal(out.curvatures, expected.curvatures)
        assert np.array_equal(out.w1, expected.w1, equal_nan=True)
    frame = out.to_pandas()
    assert list(frame["edge"]) == list(range(store.num_edges))
    assert list(zip(frame["source"], frame["target"], strict=True)) == expected.edge_labels()


def test_a_block_on_two_threads_and_without_a_client(store, tmp_path):
    expected = quennet.curvature(store, length=True).curvatures
    out = qdask.curvature(store, client=None, output=tmp_path / "o", blocks=5, length=True, threads=2)
    assert np.array_equal(out.curvatures, expected)


@pytest.mark.parametrize("options", [{}, {"length": True, "walk": "uniform"}, {"length": True, "step": 0.5}])
def test_flow_on_a_cluster_is_one_process_bit_for_bit(graph, store, client, tmp_path, options):
    expected = quennet.ricci_flow(graph, 5, **in_graph_terms(options))
    for blocks in (1, 3, 17):
        got = qdask.ricci_flow(store, 5, client=client, output=tmp_path / str(blocks), blocks=blocks, **options)
        assert np.array_equal(got.lengths, expected.lengths)
        assert np.array_equal(got.curvatures, expected.curvatures)
        assert got.iterations == expected.iterations
        assert np.array_equal(got.held, expected.held)
        assert np.array_equal(got.max_curvature, expected.max_curvature)


def kill_once(marker):
    """A worker plugin that ends its worker's process the first time any
    worker starts a block (a marker file says it was done). Defined here so
    that it travels to the workers by value."""

    class KillOnce(distributed.WorkerPlugin):
        def transition(self, key, start, finish, **kwargs):
            if finish == "executing" and "_curvature_part" in str(key) and not os.path.exists(marker):
                with open(marker, "w"):
                    pass
                os._exit(1)

    return KillOnce()


def test_a_worker_lost_mid_run_costs_only_its_task(store, tmp_path):
    expected = quennet.curvature(store, length=True).curvatures
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           dashboard_address=None)
    with cluster, distributed.Client(cluster) as c:
        c.register_plugin(kill_once(str(tmp_path / "killed")))
        out = qdask.curvature(store, client=c, output=tmp_path / "o", blocks=12, length=True)
    assert (tmp_path / "killed").exists()
    assert np.array_equal(out.curvatures, expected)


def test_interrupted_runs_resume_to_the_same_bits(store, tmp_path):
    flow = qdask.ricci_flow(store, 5, client=None, output=tmp_path / "whole", blocks=4, length=True)
    # A flow taken further: 2 iterations, then on to 5.
    qdask.ricci_flow(store, 2, client=None, output=tmp_path / "further", blocks=4, length=True)
    further = qdask.ricci_flow(store, 5, client=None, output=tmp_path / "further", blocks=4, length=True)
    assert np.array_equal(further.lengths, flow.lengths)
    # Stopped inside iteration 4: one block and the iteration's record lost.
    last = tmp_path / "whole" / "iteration-0004"
    for name in ("done.json", "curvatures.npy", "part-00002.npy"):
        (last / name).unlink()
    shutil.rmtree(tmp_path / "whole" / "iteration-0005")
    again = qdask.ricci_flow(store, 5, client=None, output=tmp_path / "whole", blocks=4, length=True)
    assert np.array_equal(again.lengths, flow.lengths)
    assert np.array_equal(again.curvatures, flow.curvatures)
    assert np.array_equal(again.mean_curvature, flow.mean_curvature)

    out = qdask.curvature(store, client=None, output=tmp_path / "c", blocks=6)
    whole = out.curvatures
    (tmp_path / "c" / "_manifest.json").unlink()
    (tmp_path / "c" / "part-00003.parquet").unlink()
    with pytest.raises(StoreError, match=r"_manifest\.json: no such file: the run did not finish"):
        qdask.read_curvatures(tmp_path / "c")
    assert np.array_equal(qdask.curvature(store, client=None, output=tmp_path / "c", blocks=6).curvatures, whole)


def test_an_output_keeps_to_its_run(store, tmp_path):
    qdask.curvature(store, "forman", client=None, output=tmp_path / "o", blocks=2)
    before = sorted(os.listdir(tmp_path / "o"))
    with pytest.raises(StoreError, match=r"_run\.json: the output holds another run"):
        qdask.curvature(store, "augmented-forman", client=None, output=tmp_path / "o", blocks=2)
    assert sorted(os.listdir(tmp_path / "o")) == before


def corrupt(root, how):
    if how == "missing array":
        (root / "indices.npy").unlink()
        return "indices.npy: no such file"
    if how == "truncated array":
        with open(root / "indices.npy", "r+b") as f:
            f.truncate(os.path.getsize(root / "indices.npy") - 8)
        return "indices.npy: .* bytes, not .*: truncated"
    if how == "another version":
        manifest = json.loads((root / "graph.json").read_text())
        manifest["version"] = 99
        (root / "graph.json").write_text(json.dumps(manifest))
        return "graph.json: a store of version 99"
    if how == "not a store":
        (root / "graph.json").write_text("[1, 2]")
        return "graph.json: not a graph store"
    (root / "graph.json").unlink()
    return "graph.json: no such file: not a graph store, or one whose writing did not finish"


@pytest.mark.parametrize("how", ["missing array", "truncated array", "another version", "not a store",
                                 "unfinished"])
def test_bad_stores_are_named_and_nothing_is_written(store, tmp_path, how):
    root = tmp_path / "g"
    shutil.copytree(store.path, root)
    pattern = corrupt(root, how)
    before = sorted(os.listdir(root))
    with pytest.raises(StoreError, match=pattern):
        qdask.curvature(root, client=None, output=tmp_path / "o")
    assert not (tmp_path / "o").exists()
    assert sorted(os.listdir(root)) == before


def test_saving_a_store(graph, tmp_path):
    edges = np.array([[0, 1], [1, 2], [2, 0], [1, 0], [3, 3]])
    given = edges.copy()
    g = save_graph(edges, tmp_path / "a", num_nodes=6)
    assert np.array_equal(edges, given)
    assert (g.num_nodes, g.num_edges, g.labels) == (6, 3, None)
    assert np.array_equal(quennet.curvature(g).curvatures, quennet.curvature(edges, num_nodes=6).curvatures)
    with pytest.raises(FileExistsError, match="exists"):
        save_graph(edges, tmp_path / "a")
    save_graph(edges[:2], tmp_path / "a", overwrite=True)
    assert open_graph(tmp_path / "a").num_edges == 2
    mixed = nx.Graph([(0, "a"), ("a", 2)])
    with pytest.raises(ValueError, match="all integers or all strings"):
        save_graph(mixed, tmp_path / "m")
    # Nothing of a store that failed is left behind.
    assert sorted(os.listdir(tmp_path)) == ["a"]
    with pytest.raises(ValueError, match="holds no lengths"):
        quennet.curvature(open_graph(tmp_path / "a"), length=True)
    with pytest.raises(ValueError, match="holds no weights"):
        qdask.curvature(tmp_path / "a", "forman", client=None, output=tmp_path / "o", weight=True)


def test_an_empty_store(tmp_path):
    g = save_graph(np.zeros((0, 2), dtype=np.int64), tmp_path / "e", num_nodes=3)
    assert len(qdask.curvature(g, client=None, output=tmp_path / "o").curvatures) == 0
    assert qdask.ricci_flow(g, client=None, output=tmp_path / "f").iterations == 0


def test_the_store_places_each_edge_on_its_adjacency_entries(store):
    g = store.simple_graph(length=True)
    forward, backward = g.adjacency_positions
    entry_edge = store.array("entry_edge")
    assert np.array_equal(entry_edge[forward], np.arange(store.num_edges))
    assert np.array_equal(entry_edge[backward], np.arange(store.num_edges))
    assert np.array_equal(store.array("lengths"), g.edge_lengths())


def test_the_command_line_writes_a_store(tmp_path):
    edges = tmp_path / "edges.txt"
    edges.write_text("# a comment\nalice bob 2\nbob carol 0.5\ncarol alice 1\ncarol dave\nbob alice 0.25\n")

    def cli(*args):
        return subprocess.run([sys.executable, "-m", "quennet", "store", *map(str, args)], capture_output=True)

    done = cli(edges, tmp_path / "g", "--length")
    assert done.returncode == 0 and done.stdout == b""
    assert b"4 edges, 4 nodes" in done.stderr
    store = open_graph(tmp_path / "g")
    assert store.labels == ["alice", "bob", "carol", "dave"]
    G = nx.Graph()
    lengths = [("alice", "bob", 0.25), ("bob", "carol", 0.5), ("carol", "alice", 1.0), ("carol", "dave", 1.0)]
    for u, v, length in lengths:
        G.add_edge(u, v, length=length)
    expected = quennet.curvature(G, length="length").as_dict()
    got = quennet.curvature(store, length=True)
    assert {e: got.as_dict()[e] for e in expected} == pytest.approx(expected, abs=1e-15)
    before = sorted(os.listdir(tmp_path / "g"))
    again = cli(edges, tmp_path / "g")
    assert again.returncode == 2 and again.stderr.decode() == f"quennet: error: {tmp_path / 'g'}: exists " \
                                                                "(--overwrite replaces it)\n"
    assert sorted(os.listdir(tmp_path / "g")) == before
    (tmp_path / "bad.txt").write_text("a b\nc\n")
    bad = cli(tmp_path / "bad.txt", tmp_path / "h")
    assert bad.returncode == 2 and b"bad.txt:2:" in bad.stderr and not (tmp_path / "h").exists()
    assert not [p for p in os.listdir(tmp_path) if p.startswith(".h")]

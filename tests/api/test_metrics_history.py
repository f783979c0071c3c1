"""The metrics history recorder in the running server: its first row after the first delay,
one row per period after it, and its stop at shut-down."""
import logparse
from conftest import wait_until
from qvhelpers import db_query

FAST_RECORDER = {"QV_METRICS_FIRST_DELAY": "20ms", "QV_METRICS_RECORD_PERIOD": "100ms"}


def history(srv):
    return db_query(srv, "SELECT timestamp, cpu_avg, mem_total_gb, load_avg_1, net_rx_bytes "
                         "FROM metrics_history ORDER BY id")


def test_rows_follow_the_first_delay_and_the_period(make_server):
    srv = make_server(FAST_RECORDER)
    assert wait_until(lambda: len(history(srv)) >= 3, timeout=20), srv.log()[-2000:]
    rows = history(srv)
    for stamp, cpu, mem_total, load, rx in rows:
        # The column default: UTC text with a space, which the cutoffs compare against.
        assert len(stamp) == 19 and stamp[10] == " ", stamp
        assert 0 <= cpu <= 100
        assert mem_total > 0
        assert load >= 0 and rx >= 0
    init = logparse.find(srv.lines(), "metrics recorder initialized")
    assert len(init) == 1 and init[0].get("interval") == "15m"


def test_default_first_delay_writes_nothing_at_once(make_server):
    srv = make_server()
    assert srv.wait_for_log("metrics recorder initialized")
    srv.sync_log()
    assert history(srv) == []


def test_shutdown_stops_the_recorder(make_server):
    srv = make_server(dict(FAST_RECORDER, QV_SUBSYSTEM_GRACE=None))
    assert wait_until(lambda: len(history(srv)) >= 1, timeout=20)
    srv.signal()
    assert srv.wait() == 0
    stops = [r for r in logparse.find(srv.lines(), "shutdown signal received, stopping")
             if r.get("component") == "metrics-recorder"]
    assert len(stops) == 1, srv.log()[-2000:]

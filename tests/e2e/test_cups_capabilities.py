"""CUPS queues of the private cupsd through the Linux unit tests (run with --target cups): a
queue's device capabilities as its PostScript PPD gives them, and a drawn page's sides as the
job option the scheduler hands the backend."""

from helpers import run_unit_test

MODEL = "Spoolgate Capabilities Printer"


def test_cups_queue_capabilities(fx):
    queue = fx.add_printer("sge2e_caps", driver=MODEL)
    run_unit_test(fx, "test_server", "CupsSpoolerCapabilities.TheTestQueueAnswersItsPpd",
                  {"SPOOLGATE_TEST_CUPS_QUEUE": queue, "SPOOLGATE_TEST_CUPS_MODEL": MODEL}, timeout=120)


def test_cups_job_carries_sides(fx):
    queue = fx.add_printer("sge2e_sides")
    run_unit_test(fx, "test_server", "CupsSpoolerCapabilities.ThePagesGoWithTheirSides",
                  {"SPOOLGATE_TEST_CUPS_SIDES_QUEUE": queue}, timeout=120)
    fx.wait_jobs(queue, 1)
    options = fx.target.spool.job_meta(queue)[0]["options"]
    assert "sides=two-sided-long-edge" in options.split(), options

def pytest_report_header(config):
    # Which build of the module the run exercises (installed copy or a PYTHONPATH build tree).
    try:
        import corvane
    except ImportError as error:
        return f"corvane module: not importable ({error})"
    return f"corvane module: {corvane.__file__}"

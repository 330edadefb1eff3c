"""What a bench with goals prints and returns when it cannot run what they need."""


def not_checked(reason):
    """Say why the bench could not run and that its goals are left unchecked; the exit
    status for ``main`` to return (1: a goal not checked is not a goal met)."""
    print(f"{reason}: skipped, its goals not checked")
    return 1

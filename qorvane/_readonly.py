"""Read-only properties that say what to call instead."""

# An attribute that a solver took at construction, assigned afterwards.
_MADE_WITH = ("the {what} ({name}) is the one this {cls} was made with, and assigning "
              "another would not reach the solver: make a new {call} with the new value")


# A property that refuses assignment and deletion with a sentence saying what to call
# instead: the interpreter's "property 'x' of 'Flow' object has no setter" named none.
class _ReadOnly(property):
    def __init__(self, fget, instead):
        super().__init__(fget)
        # the class's own documentation string would stand in for the getter's
        self.__doc__ = fget.__doc__
        self.instead = instead

    def __set_name__(self, owner, name):
        self.name = name

    def _refuse(self, obj):
        raise AttributeError(f"{type(obj).__name__}.{self.name} cannot be assigned: "
                             f"{self.instead}")

    def __set__(self, obj, value):
        self._refuse(obj)

    def __delete__(self, obj):
        self._refuse(obj)


def read_only(instead: str):
    """``@read_only("call set_velocity(values) ...")`` in place of ``@property``."""
    return lambda fget: _ReadOnly(fget, instead)

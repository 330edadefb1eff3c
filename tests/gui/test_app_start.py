"""The ways into a new simulation in the real window: the start window's card of a
new simulation and, in the Geometry step (the Design workspace), the ribbon's
Simulate button, which shows the step rail."""

import pytest

from qorvane.gui import projectwizard, welcomewin

pytestmark = pytest.mark.usefixtures("home", "boxes")


def _click_card(key):
    """A ``WelcomeWin.run`` in which the user clicks the card ``key``."""
    def run(self):
        self.update()
        x0, y0, x1, y1 = self.canvas.bbox("card_" + key)
        x, y = (x0 + x1) // 2, (y0 + y1) // 2
        self.canvas.event_generate("<Motion>", x=x, y=y)
        self.canvas.event_generate("<Button-1>", x=x, y=y)
        self.update()
        return self.result
    return run


@pytest.mark.parametrize("dim", [2, 3])
def test_a_new_simulation_from_the_start_window_goes_on_to_the_simulation_steps(
        make_app, monkeypatch, dim):
    app = make_app()
    monkeypatch.setattr(welcomewin.WelcomeWin, "run", _click_card("simulation"))
    asked = []

    def wizard(self):
        asked.append(self)
        self.destroy()
        return ("blank", "static", dim)
    monkeypatch.setattr(projectwizard.ProjectWizardDialog, "run", wizard)
    app.examples.start_window()
    app.root.update()
    # the card opens the new-project dialog, whose Create lands in the Design workspace
    assert len(asked) == 1
    assert app.document.project["dim"] == dim and app.step == "geometry"
    assert app.workspace() == "design" and not app.rail.winfo_ismapped()
    button = app.ribbon.widgets["simulate"]
    assert button.winfo_ismapped() and str(button.cget("text")) == "Simulate"
    button.invoke()
    app.root.update()
    assert app.workspace() == "simulation" and app.step == "analysis"
    assert app.rail.winfo_ismapped()

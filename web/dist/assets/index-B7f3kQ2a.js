document.getElementById("app").textContent = "Evenko";

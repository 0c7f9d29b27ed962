#include "kernel/src/guide/texts.h"

namespace vemor::guide::texts {

const Language de{
    "de",
    R"guide(=== prompt ===
Wie bekomme ich dich zum Laufen?
=== reply ===
Das ist der Demomodus: Statt eines echten Agenten liest du hier eine vorbereitete Antwort.

Schau dich in der Zwischenzeit ruhig um. Unter **Dokumente** findest du die `README.md` des Demoprojekts und den Ordner `docs/` mit kurzen Erklärungen, wie vemor funktioniert. Unter **Projekt** liegen seine **Tests**, **Erklärungen** und **Aufgaben**. Das alles sind nur Beispiele, aber sie zeigen, was vemor mit einem echten Projekt macht.

In vier Schritten geht es richtig los:

1. **Installiere vemor** auf dem Rechner, auf dem dein Projekt liegt. Die Desktop-App kannst du auf der Website von vemor herunterladen.
2. **Installiere Claude Code** und melde dich mit `claude auth login` an. Der Agent läuft auf dem Rechner, deshalb meldet er sich dort an und nicht auf dem Smartphone.
3. **Prüfe die Anmeldung**: `claude auth status` muss `"loggedIn": true` melden.
4. **Starte den Server** in der Desktop-App und kopple dein Smartphone: Scanne damit den QR-Code, den die App anzeigt. Der Code ist zehn Minuten gültig und funktioniert nur einmal.

Lieber im Terminal? Führe im Projektordner `vemor-server start` aus; beim ersten Start erscheint der Code, und `vemor-server pair` erzeugt jederzeit einen neuen.

Sobald ein Server verbunden ist, tritt dein eigenes Projekt an die Stelle dieser Anleitung: mit seinen Unterhaltungen, Dokumenten und Aufgaben, und der Agent arbeitet auf deinem Rechner.
=== summary ===
Willkommen bei vemor
=== turn ===
Demomodus
=== no-server ===
Das ist der Demomodus: Die App ist noch mit keinem Server verbunden, deshalb wurde diese Antwort im Voraus vorbereitet.

So arbeitest du mit dem Agenten an deinem eigenen Projekt:

1. **Installiere vemor** auf dem Rechner, auf dem dein Projekt liegt. Die Desktop-App kannst du auf der Website von vemor herunterladen.
2. **Installiere Claude Code** und melde dich mit `claude auth login` an.
3. **Prüfe die Anmeldung**: `claude auth status` muss `"loggedIn": true` melden.
4. **Starte den Server** in der Desktop-App und kopple dein Smartphone: Scanne damit den QR-Code, den die App anzeigt.

**So funktioniert die Verbindung.** Sind Smartphone und Rechner im selben Netzwerk, spricht die App direkt mit dem Server. Überall sonst läuft die Verbindung über den Relay-Dienst, der die Daten nur weiterreicht: Er sieht verschlüsselte Bytes, niemals deinen Code oder deine Unterhaltungen. Der Datenverkehr über den Relay-Dienst hat ein Tageslimit, deshalb werden Bilder erst geladen, wenn du sie öffnest.
=== not-logged-in ===
Das ist der Demomodus: Der Server läuft, aber Claude Code ist auf dem Rechner nicht angemeldet, deshalb wurde diese Antwort im Voraus vorbereitet.

Drei Schritte auf dem Rechner mit dem Server:

1. **Anmelden**: Führe `claude auth login` aus. Ist Claude Code noch nicht installiert, installiere es zuerst.
2. **Prüfen**: `claude auth status` muss `"loggedIn": true` melden. Ein API-Schlüssel in der Variable `ANTHROPIC_API_KEY` funktioniert ebenfalls, sofern der Server in derselben Umgebung läuft.
3. **Server neu starten**: Er liest den Anmeldestatus beim Start ein.

Die Einzelheiten stehen in `docs/login.md` unter Dokumente.
)guide",
    R"guide(# Wie das Ganze funktioniert

In vemor arbeiten drei Beteiligte zusammen, und jeder von ihnen hat genau eine Aufgabe.

## Der Agent

Der Agent ist Claude Code. Er läuft auf deinem Rechner, direkt im Projekt, mit Zugriff auf dessen Dateien und Werkzeuge. Von einem Lauf zum nächsten merkt er sich nichts: Was er über eine Unterhaltung wissen muss, bekommt er mit jedem Prompt vom Server.

## Der Server

Der Server verwaltet die Unterhaltungen. Er startet den Agenten, übergibt ihm deine Prompts und macht aus allem, was der Agent tut (Text, Werkzeugaufrufe, Fragen, die auf deine Freigabe warten), Ereignisse. Jedes Ereignis speichert er, bevor er es weiterschickt. So kann ein Smartphone, dessen Verbindung abgerissen ist, alles nachholen, was es verpasst hat.

## Das Smartphone

Das Smartphone zeigt an und steuert. Es zeigt die Unterhaltungen, sendet Prompts und Freigaben und hält eine Kopie der Dokumente bereit, damit du sie auch offline lesen kannst. Von sich aus schreibt es nie eine Datei: Jede Änderung läuft über den Server.

## Warum es so gebaut ist

Die Arbeit geschieht dort, wo der Code liegt, und festgehalten wird sie an einem einzigen Ort. Das Smartphone kann ausgeschaltet werden, den Empfang verlieren oder durch ein anderes ersetzt werden, ohne dass etwas verloren geht.
)guide",
    R"guide(# Den Agenten anmelden

Der Agent ist Claude Code, und er läuft auf dem Rechner mit dem Server. Dort meldet er sich auch an.

## Anmelden

1. Öffne auf dem Rechner ein Terminal und führe `claude auth login` aus. Folge den Anweisungen; die Anmeldung wird im Browser fortgesetzt.
2. Prüfe das Ergebnis mit `claude auth status`. Die Antwort muss `"loggedIn": true` lauten.
3. Starte den Server neu. Er liest den Anmeldestatus beim Start ein; eine Anmeldung, die du vornimmst, während er läuft, bemerkt er erst beim nächsten Start.

## Ein API-Schlüssel statt eines Abonnements

Statt dich anzumelden, kannst du Claude Code einen API-Schlüssel in der Umgebungsvariable `ANTHROPIC_API_KEY` mitgeben. Der Server muss dann in derselben Umgebung laufen, damit auch der Agent, den er startet, die Variable sieht.

## Warum sich der Server nicht um das Konto kümmert

Das Konto ist eine Sache zwischen dir und Anthropic. Der Server startet nur Claude Code: Er sieht nie dein Passwort und hat keinen eigenen Schlüssel. So gibt es genau eine Anmeldung, an einem Ort und unter deiner Kontrolle.
)guide",
    R"guide(# Die Tabs der App

## Unterhaltung

Hier sprichst du mit dem Agenten. Schreib einen Prompt, häng Bilder oder Dateien an und verfolge die Antwort, während sie eintrifft. Die Schaltfläche `+` schaltet den Planungsmodus ein: Der Agent schlägt zuerst einen Plan vor und wartet, bevor er etwas ändert.

## Dokumente

Ein Spiegel der Dokumente des Projekts. Markdown wird formatiert angezeigt, und `.md`-Dateien lassen sich direkt auf dem Smartphone bearbeiten; die Änderung wird über den Server geschrieben.

## Projekt

Ein Überblick über das Projekt in drei Teilen: **Tests** mit den Ergebnissen der letzten Läufe, **Git** mit Änderungen, Branches und Verlauf sowie **Erklärungen**, wie alles zusammenhängt.

## Vorschau

Öffnet die Web-App, an der du gerade baust, so wie sie auf dem Rechner läuft, ohne dass du sie irgendwo veröffentlichen musst.

## Einstellungen

Kopplung, der Agent und seine Anmeldung, die Sprache und alles andere, was sich in der App einstellen lässt.
)guide",
    R"guide(# Der Weg eines Auftrags

vemor besteht aus drei Teilen.

```mermaid
flowchart LR
    Phone[Smartphone] <--> Relay[Relay-Dienst]
    Relay <--> Server[Server auf dem Rechner]
    Phone <-. gleiches Netzwerk .-> Server
    Server --> Agent[Agent im Projekt]
```

- **Das Smartphone** zeigt die Unterhaltungen und Dokumente an und sendet deine Prompts.
- **Der Server** läuft auf dem Rechner mit dem Projekt. Er startet den Agenten, zeichnet alles auf, was dieser tut, und schickt es an das Smartphone.
- **Der Relay-Dienst** verbindet Smartphone und Server, wenn sie nicht im selben Netzwerk sind. Er reicht nur verschlüsselte Daten weiter.

## Fünf Schritte vom Prompt zur geschriebenen Datei

1. Du schreibst in der App einen Prompt und schickst ihn ab.
2. Der Server speichert ihn in der Unterhaltung und übergibt ihn dem Agenten.
3. Der Agent arbeitet im Projekt: Er liest Dateien, führt Werkzeuge aus und bittet um deine Freigabe, wo er sie braucht.
4. Jeder Schritt kommt als Ereignis auf dem Smartphone an, und du kannst live mitverfolgen, was passiert.
5. Der Agent schreibt die Datei, der Server registriert die Änderung, und die neue Version erscheint unter Dokumente.
)guide",
    R"guide(# Warum der Agent auf dem Rechner läuft

Wer mit einem Repository arbeitet, braucht das Repository: seine Dateien, seine Historie, seine Tests und die Werkzeuge, mit denen es gebaut wird. Deshalb läuft der Agent auf deinem Rechner, direkt im Projekt, und nicht auf dem Smartphone.

Daraus folgt, dass er sich auch dort anmeldet. Auf dem Smartphone gibst du nie ein Passwort oder einen API-Schlüssel ein; es sendet nur Prompts und zeigt an, was passiert.

Und weil der Agent nicht in der App steckt, arbeitet er weiter, wenn du die App schließt oder der Empfang abreißt. Wenn du zurückkommst, siehst du alles, was in der Zwischenzeit passiert ist.
)guide",
    R"guide(# Was Daten kosten

Eine direkte Verbindung innerhalb eines Netzwerks kostet nichts: Smartphone und Server sprechen ohne Umweg miteinander.

Außerhalb davon laufen die Daten über den Relay-Dienst, und der hat ein Tageslimit. vemor ist darauf ausgelegt: Der Spiegel der Dokumente schickt Verzeichnisbäume und Texte vorab, weil sie klein sind und du sie sofort brauchst, Bilder dagegen erst, wenn du sie öffnest. Nach einer erneuten Verbindung wird nur übertragen, was sich geändert hat, nicht wieder alles.
)guide",
    R"guide(=== how-it-all-works ===
Wie das Ganze funktioniert
=== agent-on-computer ===
Warum der Agent auf dem Rechner läuft
=== data ===
Was Daten kosten
=== login ===
Den Agenten anmelden
=== tabs ===
Die Tabs der App
=== path ===
Der Weg eines Auftrags
)guide",
};

}  // namespace vemor::guide::texts

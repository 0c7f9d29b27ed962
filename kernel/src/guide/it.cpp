#include "kernel/src/guide/texts.h"

namespace vemor::guide::texts {

const Language it{
    "it",
    R"guide(=== prompt ===
Come ti metto in funzione?
=== reply ===
Questa è la modalità dimostrativa: invece di un vero Agente, stai leggendo una risposta preparata in anticipo.

Nel frattempo, dai pure un'occhiata in giro. In **Documenti** trovi il `README.md` del progetto dimostrativo e la cartella `docs/`, con brevi spiegazioni su come funziona vemor. In **Progetto** ci sono i suoi **Test**, le **Spiegazioni** e le **Attività**. È tutto contenuto di esempio, ma mostra che cosa fa vemor con un progetto reale.

Quattro passaggi per partire sul serio:

1. **Installa vemor** sul computer che contiene il tuo progetto. L'app desktop si scarica dal sito di vemor.
2. **Installa Claude Code** e accedi con `claude auth login`. L'Agente gira sul computer, quindi è lì che effettua l'accesso, non sul telefono.
3. **Verifica l'accesso**: `claude auth status` deve rispondere `"loggedIn": true`.
4. **Avvia il Server** dall'app desktop ed esegui l'abbinamento: inquadra con questo telefono il codice QR che compare. Il codice vale dieci minuti e si può usare una sola volta.

Preferisci il terminale? Esegui `vemor-server start` nella cartella del progetto: al primo avvio viene mostrato il codice, e `vemor-server pair` ne genera uno nuovo ogni volta che ti serve.

Non appena un Server è connesso, al posto di questa guida trovi il tuo progetto: le sue Conversazioni, i Documenti e le Attività, con l'Agente al lavoro sul tuo computer.
=== summary ===
Benvenuto in vemor
=== turn ===
Modalità dimostrativa
=== no-server ===
Questa è la modalità dimostrativa: l'app non è ancora connessa a nessun Server, quindi questa risposta è stata preparata in anticipo.

Per lavorare con l'Agente sul tuo progetto:

1. **Installa vemor** sul computer che contiene il tuo progetto. L'app desktop si scarica dal sito di vemor.
2. **Installa Claude Code** e accedi con `claude auth login`.
3. **Verifica l'accesso**: `claude auth status` deve rispondere `"loggedIn": true`.
4. **Avvia il Server** dall'app desktop ed esegui l'abbinamento: inquadra con questo telefono il codice QR che compare.

**Come funziona la connessione.** Quando il telefono e il computer sono sulla stessa rete, l'app comunica direttamente con il Server. In tutti gli altri casi, la connessione passa per il Servizio di inoltro, che si limita a far transitare i dati: vede solo byte cifrati, mai il tuo codice né le tue Conversazioni. Il traffico attraverso il Servizio di inoltro ha un limite giornaliero, per questo le immagini vengono scaricate solo quando le apri.
=== not-logged-in ===
Questa è la modalità dimostrativa: il Server è in esecuzione, ma Claude Code non ha effettuato l'accesso sul computer, quindi questa risposta è stata preparata in anticipo.

Tre passaggi sul computer su cui gira il Server:

1. **Accedi** con `claude auth login`. Se Claude Code non è ancora installato, installalo prima.
2. **Verifica** con `claude auth status`: deve rispondere `"loggedIn": true`. Funziona anche una chiave API nella variabile `ANTHROPIC_API_KEY`, purché il Server giri nello stesso ambiente.
3. **Riavvia il Server**: legge lo stato dell'accesso all'avvio.

Trovi i dettagli in `docs/login.md`, nella sezione Documenti.
)guide",
    R"guide(# Come funziona il tutto

In vemor collaborano tre parti, e ognuna ha un solo compito.

## L'Agente

L'Agente è Claude Code. Gira sul tuo computer, dentro il progetto, con accesso ai suoi file e ai suoi strumenti. Non conserva memoria tra un'esecuzione e l'altra: tutto ciò che deve sapere su una Conversazione lo riceve dal Server insieme a ogni Prompt.

## Il Server

Il Server custodisce le Conversazioni. Avvia l'Agente, gli passa i tuoi Prompt e trasforma tutto ciò che l'Agente fa (testo, esecuzioni di strumenti, domande in attesa della tua approvazione) in eventi. Salva ogni evento prima di inoltrarlo, così un telefono che ha perso la connessione può recuperare tutto ciò che gli è sfuggito.

## Il telefono

Il telefono mostra e comanda. Visualizza le Conversazioni, invia Prompt e approvazioni e conserva una copia dei Documenti, così puoi leggerli anche offline. Non scrive mai un file di sua iniziativa: ogni modifica passa dal Server.

## Perché è fatto così

Il lavoro si svolge dove si trova il codice, e la sua traccia è conservata in un unico posto. Il telefono può essere spento, perdere il segnale o essere sostituito, e non si perde nulla.
)guide",
    R"guide(# L'accesso dell'Agente

L'Agente è Claude Code e gira sul computer del Server. È lì che effettua l'accesso.

## Effettuare l'accesso

1. Apri un terminale sul computer ed esegui `claude auth login`. Segui le istruzioni; l'accesso prosegue nel browser.
2. Controlla il risultato con `claude auth status`. Deve rispondere `"loggedIn": true`.
3. Riavvia il Server. Legge lo stato dell'accesso all'avvio, quindi un accesso effettuato mentre è in esecuzione viene rilevato solo all'avvio successivo.

## Una chiave API invece di un abbonamento

Invece di effettuare l'accesso, puoi fornire a Claude Code una chiave API nella variabile d'ambiente `ANTHROPIC_API_KEY`. In questo caso il Server deve girare nello stesso ambiente, così che anche l'Agente che avvia veda la variabile.

## Perché il Server non gestisce l'account

L'account riguarda solo te e Anthropic. Il Server si limita ad avviare Claude Code: non vede mai la tua password e non conserva chiavi proprie. In questo modo l'accesso è uno solo, in un solo posto, sotto il tuo controllo.
)guide",
    R"guide(# Le schede dell'app

## Conversazione

Qui parli con l'Agente. Scrivi un Prompt, allega immagini o file e segui la risposta man mano che arriva. Il pulsante `+` attiva la modalità di pianificazione: l'Agente propone innanzitutto un piano e attende prima di modificare qualsiasi cosa.

## Documenti

Una copia speculare dei documenti del progetto. Il Markdown viene mostrato formattato e i file `.md` si possono modificare direttamente sul telefono; la modifica viene scritta tramite il Server.

## Progetto

Una panoramica del progetto in tre sezioni: **Test**, con i risultati delle ultime esecuzioni; **Git**, con le modifiche, i branch e la cronologia; e **Spiegazioni** su come si incastrano i vari pezzi.

## Anteprima

Apre l'app web che stai sviluppando, così come gira sul computer, senza pubblicarla da nessuna parte.

## Impostazioni

L'abbinamento, l'Agente e il suo accesso, la lingua e tutto il resto che l'app ti permette di configurare.
)guide",
    R"guide(# Il percorso di un incarico

vemor è composto da tre parti.

```mermaid
flowchart LR
    Phone[Telefono] <--> Relay[Servizio di inoltro]
    Relay <--> Server[Server sul computer]
    Phone <-. stessa rete .-> Server
    Server --> Agent[Agente nel progetto]
```

- **Il telefono** mostra le Conversazioni e i Documenti e invia i tuoi Prompt.
- **Il Server** gira sul computer che contiene il progetto. Avvia l'Agente, registra tutto ciò che fa e lo invia al telefono.
- **Il Servizio di inoltro** collega il telefono e il Server quando non sono sulla stessa rete. Si limita a inoltrare dati cifrati.

## Cinque passaggi dal Prompt al file scritto

1. Scrivi un Prompt nell'app e lo invii.
2. Il Server lo salva nella Conversazione e lo passa all'Agente.
3. L'Agente lavora nel progetto: legge file, esegue strumenti e chiede la tua approvazione quando serve.
4. Ogni passaggio arriva sul telefono come evento, e puoi seguirlo in tempo reale.
5. L'Agente scrive il file, il Server registra la modifica e la nuova versione compare in Documenti.
)guide",
    R"guide(# Perché l'Agente gira sul computer

Per lavorare su un repository serve il repository: i suoi file, la sua cronologia, i suoi test e gli strumenti con cui si compila. Per questo l'Agente gira sul tuo computer, direttamente nel progetto, e non sul telefono.

Ne consegue che anche l'accesso avviene lì. Non inserisci mai una password o una chiave API sul telefono; il telefono si limita a inviare Prompt e a mostrare che cosa succede.

E poiché l'Agente non vive nell'app, continua a lavorare anche quando chiudi l'app o perdi il segnale. Quando torni, vedi tutto ciò che è successo nel frattempo.
)guide",
    R"guide(# Quanto costano i dati

Una connessione diretta all'interno della stessa rete non costa nulla: il telefono e il Server comunicano direttamente, senza passaggi intermedi.

Fuori da quella rete, i dati passano per il Servizio di inoltro, che ha un limite giornaliero. vemor è pensato proprio per questo: la copia speculare dei Documenti invia in anticipo gli alberi delle cartelle e i testi, perché sono leggeri e ti servono subito, mentre le immagini viaggiano solo quando le apri. Dopo una riconnessione viene inviato solo ciò che è cambiato, non di nuovo tutto.
)guide",
    R"guide(=== how-it-all-works ===
Come funziona il tutto
=== agent-on-computer ===
Perché l'Agente gira sul computer
=== data ===
Quanto costano i dati
=== login ===
L'accesso dell'Agente
=== tabs ===
Le schede dell'app
=== path ===
Il percorso di un incarico
)guide",
};

}  // namespace vemor::guide::texts

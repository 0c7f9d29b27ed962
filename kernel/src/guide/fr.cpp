#include "kernel/src/guide/texts.h"

namespace vemor::guide::texts {

const Language fr{
    "fr",
    R"guide(=== prompt ===
Comment est-ce que je te mets en route ?
=== reply ===
Vous êtes en mode démo : au lieu d'un véritable Agent, vous lisez une réponse préparée à l'avance.

En attendant, n'hésitez pas à faire le tour. Dans **Documents**, vous trouverez le `README.md` du projet de démonstration et le dossier `docs/`, avec de courtes explications sur le fonctionnement de vemor. Dans **Projet** figurent ses **Tests**, ses **Explications** et ses **Tâches**. Tout ce contenu est fictif, mais il montre ce que vemor fait d'un vrai projet.

Quatre étapes pour démarrer pour de bon :

1. **Installez vemor** sur l'ordinateur qui contient votre projet. L'application de bureau se télécharge depuis le site de vemor.
2. **Installez Claude Code** et connectez-vous avec `claude auth login`. L'Agent tourne sur l'ordinateur : c'est donc là qu'il se connecte, et non sur le téléphone.
3. **Vérifiez que vous êtes connecté** : `claude auth status` doit répondre `"loggedIn": true`.
4. **Démarrez le Serveur** depuis l'application de bureau et procédez à l'association : scannez avec ce téléphone le code QR qui s'affiche. Le code est valable dix minutes et ne sert qu'une seule fois.

Vous préférez le terminal ? Lancez `vemor-server start` dans le dossier du projet ; le premier démarrage affiche le code, et `vemor-server pair` en génère un nouveau chaque fois que vous en avez besoin.

Dès qu'un Serveur est connecté, votre propre projet remplace ce guide : ses Conversations, ses Documents et ses Tâches, avec l'Agent au travail sur votre ordinateur.
=== summary ===
Bienvenue dans vemor
=== turn ===
Mode démo
=== no-server ===
Vous êtes en mode démo : l'application n'est encore connectée à aucun Serveur, cette réponse a donc été préparée à l'avance.

Pour travailler avec l'Agent sur votre propre projet :

1. **Installez vemor** sur l'ordinateur qui contient votre projet. L'application de bureau se télécharge depuis le site de vemor.
2. **Installez Claude Code** et connectez-vous avec `claude auth login`.
3. **Vérifiez que vous êtes connecté** : `claude auth status` doit répondre `"loggedIn": true`.
4. **Démarrez le Serveur** depuis l'application de bureau et procédez à l'association : scannez avec ce téléphone le code QR qui s'affiche.

**Comment fonctionne la connexion.** Lorsque le téléphone et l'ordinateur sont sur le même réseau, l'application communique directement avec le Serveur. Partout ailleurs, la connexion passe par le Service de relais, qui se contente de transmettre les données : il ne voit que des octets chiffrés, jamais votre code ni vos Conversations. Le trafic via le Service de relais est soumis à une limite quotidienne : les images ne sont donc téléchargées que lorsque vous les ouvrez.
=== not-logged-in ===
Vous êtes en mode démo : le Serveur tourne, mais Claude Code n'est pas connecté sur l'ordinateur, cette réponse a donc été préparée à l'avance.

Trois étapes sur l'ordinateur qui héberge le Serveur :

1. **Connectez-vous** avec `claude auth login`. Si Claude Code n'est pas encore installé, installez-le d'abord.
2. **Vérifiez** avec `claude auth status` ; la réponse doit être `"loggedIn": true`. Une clé d'API dans la variable `ANTHROPIC_API_KEY` fonctionne aussi, à condition que le Serveur tourne dans le même environnement.
3. **Redémarrez le Serveur** : il lit l'état de connexion au démarrage.

Les détails se trouvent dans `docs/login.md`, sous Documents.
)guide",
    R"guide(# Comment tout cela fonctionne

Dans vemor, trois acteurs travaillent ensemble, et chacun a un seul rôle.

## L'Agent

L'Agent, c'est Claude Code. Il tourne sur votre ordinateur, dans le projet, avec accès à ses fichiers et à ses outils. Il ne garde aucune mémoire d'une exécution à l'autre : tout ce qu'il doit savoir d'une Conversation, il le reçoit du Serveur avec chaque Prompt.

## Le Serveur

Le Serveur conserve les Conversations. Il lance l'Agent, lui transmet vos Prompts et transforme tout ce que fait l'Agent (texte, exécutions d'outils, questions en attente de votre approbation) en événements. Il enregistre chaque événement avant de le transmettre, si bien qu'un téléphone dont la connexion a été coupée peut rattraper tout ce qu'il a manqué.

## Le téléphone

Le téléphone affiche et pilote. Il présente les Conversations, envoie les Prompts et les approbations, et garde une copie des Documents pour que vous puissiez les lire hors ligne. Il n'écrit jamais un fichier de lui-même : chaque modification passe par le Serveur.

## Pourquoi cette architecture

Le travail se fait là où se trouve le code, et son historique est conservé en un seul endroit. Le téléphone peut être éteint, perdre le réseau ou être remplacé : rien n'est perdu.
)guide",
    R"guide(# Connecter l'Agent

L'Agent, c'est Claude Code, et il tourne sur l'ordinateur qui héberge le Serveur. C'est donc là qu'il se connecte.

## Se connecter

1. Ouvrez un terminal sur l'ordinateur et lancez `claude auth login`. Suivez les instructions ; la connexion se poursuit dans le navigateur.
2. Vérifiez le résultat avec `claude auth status`. La réponse doit être `"loggedIn": true`.
3. Redémarrez le Serveur. Il lit l'état de connexion au démarrage : une connexion effectuée pendant qu'il tourne n'est prise en compte qu'au démarrage suivant.

## Une clé d'API au lieu d'un abonnement

Au lieu de vous connecter, vous pouvez fournir à Claude Code une clé d'API dans la variable d'environnement `ANTHROPIC_API_KEY`. Le Serveur doit alors tourner dans le même environnement, pour que l'Agent qu'il lance voie lui aussi la variable.

## Pourquoi le Serveur ne gère pas le compte

Le compte ne concerne que vous et Anthropic. Le Serveur se contente de lancer Claude Code : il ne voit jamais votre mot de passe et ne détient aucune clé qui lui soit propre. Il n'y a ainsi qu'une seule connexion, en un seul endroit, et c'est vous qui la contrôlez.
)guide",
    R"guide(# Les onglets de l'application

## Conversation

C'est ici que vous échangez avec l'Agent. Rédigez un Prompt, joignez des images ou des fichiers et suivez la réponse au fur et à mesure qu'elle arrive. Le bouton `+` active le mode planification : l'Agent propose d'abord un plan et attend avant de modifier quoi que ce soit.

## Documents

Un miroir des documents du projet. Le Markdown s'affiche mis en forme, et les fichiers `.md` se modifient directement sur le téléphone ; la modification est écrite par l'intermédiaire du Serveur.

## Projet

Une vue d'ensemble du projet en trois volets : les **Tests**, avec les résultats des dernières exécutions ; **Git**, avec les modifications, les branches et l'historique ; et les **Explications** sur la façon dont tout s'articule.

## Aperçu

Ouvre l'application web que vous développez, telle qu'elle tourne sur l'ordinateur, sans la publier nulle part.

## Réglages

L'association, l'Agent et sa connexion, la langue, et tous les autres paramètres de l'application.
)guide",
    R"guide(# Le chemin d'une demande

vemor se compose de trois parties.

```mermaid
flowchart LR
    Phone[Téléphone] <--> Relay[Service de relais]
    Relay <--> Server[Serveur sur l'ordinateur]
    Phone <-. même réseau .-> Server
    Server --> Agent[Agent dans le projet]
```

- **Le téléphone** affiche les Conversations et les Documents et envoie vos Prompts.
- **Le Serveur** tourne sur l'ordinateur qui contient le projet. Il lance l'Agent, enregistre tout ce qu'il fait et le transmet au téléphone.
- **Le Service de relais** relie le téléphone et le Serveur lorsqu'ils ne sont pas sur le même réseau. Il ne fait que transmettre des données chiffrées.

## Cinq étapes, du Prompt au fichier écrit

1. Vous rédigez un Prompt dans l'application et vous l'envoyez.
2. Le Serveur l'enregistre dans la Conversation et le transmet à l'Agent.
3. L'Agent travaille dans le projet : il lit des fichiers, exécute des outils et demande votre approbation quand il en a besoin.
4. Chaque étape arrive sur le téléphone sous forme d'événement, et vous pouvez la suivre en direct.
5. L'Agent écrit le fichier, le Serveur enregistre la modification et la nouvelle version apparaît dans Documents.
)guide",
    R"guide(# Pourquoi l'Agent tourne sur l'ordinateur

Pour travailler sur un dépôt, il faut le dépôt : ses fichiers, son historique, ses tests et les outils qui permettent de le compiler. C'est pourquoi l'Agent tourne sur votre ordinateur, directement dans le projet, et non sur le téléphone.

Par conséquent, c'est aussi là qu'il se connecte. Vous ne saisissez jamais de mot de passe ni de clé d'API sur le téléphone ; celui-ci se contente d'envoyer des Prompts et d'afficher ce qui se passe.

Et comme l'Agent ne vit pas dans l'application, il continue de travailler quand vous la fermez ou que vous perdez le réseau. À votre retour, vous voyez tout ce qui s'est passé entre-temps.
)guide",
    R"guide(# Ce que coûtent les données

Une connexion directe au sein d'un même réseau ne coûte rien : le téléphone et le Serveur communiquent sans détour.

En dehors de ce réseau, les données passent par le Service de relais, qui est soumis à une limite quotidienne. vemor est conçu en conséquence : le miroir des Documents envoie à l'avance les arborescences de dossiers et les textes, parce qu'ils sont légers et qu'il vous les faut tout de suite, alors que les images ne transitent que lorsque vous les ouvrez. Après une reconnexion, seul ce qui a changé est envoyé, et non tout à nouveau.
)guide",
    R"guide(=== how-it-all-works ===
Comment tout cela fonctionne
=== agent-on-computer ===
Pourquoi l'Agent tourne sur l'ordinateur
=== data ===
Ce que coûtent les données
=== login ===
Connecter l'Agent
=== tabs ===
Les onglets de l'application
=== path ===
Le chemin d'une demande
)guide",
};

}  // namespace vemor::guide::texts
